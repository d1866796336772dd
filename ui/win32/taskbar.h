// The fraction of a running batch on the window's taskbar button
// (ITaskbarList3), where the shell offers one; without it nothing is shown
// and nothing fails.
//
//   TaskbarProgress taskbar;
//   taskbar.Show(form, 412, 1000);   // while the batch runs
//   taskbar.Clear(form);             // once it has ended
#pragma once

#include <windows.h>

#include <utility>

struct ITaskbarList3;

namespace quillfold::win32ui {

class TaskbarProgress {
 public:
  TaskbarProgress() = default;
  ~TaskbarProgress();
  TaskbarProgress(const TaskbarProgress&) = delete;
  TaskbarProgress& operator=(const TaskbarProgress&) = delete;

  // The shell has made (or made anew, after Explorer restarted) the window's
  // button: the interface is taken afresh with the next Show.
  void ButtonCreated();

  void Show(HWND window, ULONGLONG done, ULONGLONG total);
  void Clear(HWND window);

  // What the button was last asked to show: {done, total}, {0, 0} for none.
  std::pair<ULONGLONG, ULONGLONG> shown() const { return shown_; }
  // Whether the shell took the last request.
  bool taken() const { return taken_; }

 private:
  ITaskbarList3* Taskbar();

  ITaskbarList3* taskbar_ = nullptr;
  bool tried_ = false;
  bool com_ = false;
  bool taken_ = false;
  std::pair<ULONGLONG, ULONGLONG> shown_{0, 0};
};

}  // namespace quillfold::win32ui
