// A thread timer whose callback is a std::function, fired from the message
// loop that happens to run (the window's own wait inside a batch, say): how
// the window tests act in the middle of a batch.
#pragma once

#include <windows.h>

#include <functional>
#include <utility>

namespace quillfold::wintest {

class Ticker {
 public:
  explicit Ticker(std::function<void()> tick) : tick_(std::move(tick)) {
    current_ = this;
    id_ = SetTimer(nullptr, 0, 1, &Ticker::Fire);
  }
  ~Ticker() {
    KillTimer(nullptr, id_);
    current_ = nullptr;
  }
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

 private:
  static void CALLBACK Fire(HWND, UINT, UINT_PTR, DWORD) {
    if (current_ != nullptr) current_->tick_();
  }
  static inline Ticker* current_ = nullptr;
  std::function<void()> tick_;
  UINT_PTR id_ = 0;
};

}  // namespace quillfold::wintest
