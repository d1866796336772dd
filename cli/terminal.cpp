#include "cli/terminal.h"

#ifdef _WIN32
#include <io.h>
#include <stdio.h>
#include <windows.h>
#else
#include <sys/ioctl.h>
#include <unistd.h>
#endif

namespace quillfold::cli {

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

}  // namespace quillfold::cli
