#include "cli/terminal.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <streambuf>
#include <vector>

#include "cli/terminal_platform.h"

namespace quillfold::cli {
namespace {

std::atomic<bool> g_stop{false};
std::atomic<int> g_signal{0};
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free);

extern "C" void OnStopSignal(int signal) {
  int none = 0;
  // The first signal is the one the exit status reports.
  (void)g_signal.compare_exchange_strong(none, signal);
  g_stop.store(true);
}

}  // namespace

void InstallStopSignals() { platform::InstallStopSignals(OnStopSignal); }

const std::atomic<bool>* StopRequested() { return &g_stop; }

int StopSignal() { return g_signal.load(); }

// A stream buffer over descriptor 1.
class StandardOutput::Buffer : public std::streambuf {
 public:
  Buffer() : data_(4096) { setp(data_.data(), data_.data() + data_.size()); }

  const std::string& error() const { return error_; }

 protected:
  int_type overflow(int_type c) override {
    if (!Drain()) return traits_type::eof();
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(c);
      pbump(1);
    }
    return traits_type::not_eof(c);
  }

  int sync() override { return Drain() ? 0 : -1; }

 private:
  bool Drain() {
    const char* next = pbase();
    while (next < pptr() && error_.empty()) {
      const long n = platform::WriteStdout(next, static_cast<std::size_t>(pptr() - next));
      // Interrupted by a stop signal: the reader may never come back.
      if (n < 0 && errno == EINTR && !g_stop.load()) continue;
      if (n <= 0) {
        error_ = n < 0 ? std::strerror(errno) : "nothing was written";
        break;
      }
      next += n;
    }
    // What could not be written is dropped: the log goes on without it.
    setp(data_.data(), data_.data() + data_.size());
    return error_.empty();
  }

  std::vector<char> data_;
  std::string error_;
};

StandardOutput::StandardOutput()
    : buffer_(std::make_unique<Buffer>()), stream_(std::make_unique<std::ostream>(buffer_.get())) {}

StandardOutput::~StandardOutput() { stream_->flush(); }

std::ostream& StandardOutput::stream() { return *stream_; }

std::string StandardOutput::Finish() {
  stream_->flush();
  return buffer_->error();
}

}  // namespace quillfold::cli
