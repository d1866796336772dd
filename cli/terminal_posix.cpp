// The terminal on POSIX systems.
#include <sys/ioctl.h>
#include <unistd.h>

#include <csignal>

#include "cli/terminal.h"
#include "cli/terminal_platform.h"

namespace quillfold::cli {

namespace platform {

void InstallMoreStopSignals(void (*handler)(int)) {
  for (const int signal : {SIGHUP, SIGPIPE}) std::signal(signal, handler);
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

void UseUtf8Console() {}

}  // namespace quillfold::cli
