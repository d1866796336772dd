// The console on Windows.
#include <io.h>
#include <stdio.h>
#include <windows.h>

#include <csignal>
#include <string>
#include <vector>

#include "cli/terminal.h"
#include "cli/terminal_platform.h"
#include "platform/command_line.h"
#include "platform/utf16.h"

namespace quillfold::cli {

namespace platform {

// Windows has no SIGHUP or SIGPIPE: closing the console ends the program.
void InstallStopSignals(void (*handler)(int)) {
  for (const int signal : {SIGINT, SIGTERM}) std::signal(signal, handler);
}

long WriteStdout(const char* data, std::size_t size) { return _write(1, data, static_cast<unsigned>(size)); }

}  // namespace platform

int StderrColumns() {
  // A console that does not say its width is taken to be as wide as most.
  constexpr int kUsualWidth = 80;
  if (_isatty(_fileno(stderr)) == 0) return 0;
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info) == 0) return kUsualWidth;
  return info.srWindow.Right - info.srWindow.Left + 1;
}

// The console sends no signal when it is resized; asking costs little.
int StderrColumnsNow() { return StderrColumns(); }

std::vector<std::string> ProgramArguments(int argc, char** argv) {
  const wchar_t* const line = GetCommandLineW();
  if (line == nullptr) return {argv, argv + argc};
  std::vector<std::string> words;
  for (const std::wstring& word : quillfold::platform::CommandLineWords(line)) words.push_back(utf16::Narrow(word));
  return words;
}

bool StandardInputIsOpen() {
  const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  return input != nullptr && input != INVALID_HANDLE_VALUE && _get_osfhandle(0) != -1;
}

void UseUtf8Console() {
  // The log holds UTF-8 file names; let the console show them as such.
  SetConsoleOutputCP(CP_UTF8);
}

}  // namespace quillfold::cli
