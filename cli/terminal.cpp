#include "cli/terminal.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <streambuf>
#include <vector>

#ifdef _WIN32
#include <io.h>
#include <stdio.h>
#include <windows.h>
#else
#include <sys/ioctl.h>
#include <unistd.h>
#endif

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

#ifndef _WIN32
std::atomic<bool> g_resized{true};  // true: the width is still to be read

extern "C" void OnResize(int /*signal*/) { g_resized.store(true); }
#endif

}  // namespace

void InstallStopSignals() {
  for (const int signal : {SIGINT, SIGTERM}) std::signal(signal, OnStopSignal);
#ifndef _WIN32
  for (const int signal : {SIGHUP, SIGPIPE}) std::signal(signal, OnStopSignal);
#endif
}

const std::atomic<bool>* StopRequested() { return &g_stop; }

int StopSignal() { return g_signal.load(); }

int StderrColumns() {
  // A terminal that does not say its width is taken to be as wide as most.
  constexpr int kUsualWidth = 80;
#ifdef _WIN32
  if (_isatty(_fileno(stderr)) == 0) return 0;
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info) == 0) return kUsualWidth;
  return info.srWindow.Right - info.srWindow.Left + 1;
#else
  if (isatty(STDERR_FILENO) == 0) return 0;
  winsize size{};
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return kUsualWidth;
  return size.ws_col;
#endif
}

int StderrColumnsNow() {
#ifdef _WIN32
  // The console sends no signal when it is resized; asking costs little.
  return StderrColumns();
#else
  static std::atomic<int> columns{0};
  static const bool watching = [] {
    struct sigaction action {};
    action.sa_handler = OnResize;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    return sigaction(SIGWINCH, &action, nullptr) == 0;
  }();
  // Read again after each SIGWINCH (or every time, if it cannot be watched).
  if (g_resized.exchange(false) || !watching) columns.store(StderrColumns());
  return columns.load();
#endif
}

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
#ifdef _WIN32
      const int n = _write(1, next, static_cast<unsigned>(pptr() - next));
#else
      const ssize_t n = write(STDOUT_FILENO, next, static_cast<std::size_t>(pptr() - next));
#endif
      if (n < 0 && errno == EINTR) continue;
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
