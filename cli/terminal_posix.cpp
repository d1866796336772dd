// The terminal on POSIX systems.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>

#include "cli/terminal.h"
#include "cli/terminal_platform.h"

namespace quillfold::cli {

namespace platform {

void InstallStopSignals(void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a blocked call returns EINTR
  for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) (void)sigaction(signal, &action, nullptr);
}

long WriteStdout(const char* data, std::size_t size) { return static_cast<long>(::write(STDOUT_FILENO, data, size)); }

}  // namespace platform

int StderrColumns() {
  // A terminal that does not say its width is taken to be as wide as most.
  constexpr int kUsualWidth = 80;
  if (isatty(STDERR_FILENO) == 0) return 0;
  winsize size{};
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return kUsualWidth;
  return size.ws_col;
}

namespace {

std::atomic<bool> g_resized{true};  // true: the width is still to be read

extern "C" void OnResize(int /*signal*/) { g_resized.store(true); }

}  // namespace

int StderrColumnsNow() {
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
}

void UseUtf8Console() {}

std::vector<std::string> ProgramArguments(int argc, char** argv) { return {argv, argv + argc}; }

bool StandardInputIsOpen() { return fcntl(STDIN_FILENO, F_GETFD) != -1 || errno != EBADF; }

}  // namespace quillfold::cli
