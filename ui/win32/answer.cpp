#include "ui/win32/answer.h"

#include <windows.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/command_line.h"
#include "platform/utf16.h"
#include "ui/form_texts.h"

#ifndef QUILLFOLD_VERSION
#define QUILLFOLD_VERSION "unknown"
#endif

namespace quillfold::win32ui {

namespace {

// `text` with Windows line ends.
std::string WithCrLf(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

bool WriteAll(HANDLE out, const std::string& text) {
  DWORD mode = 0;
  if (GetConsoleMode(out, &mode)) {
    // A console takes UTF-16, whatever its code page.
    const std::wstring wide = utf16::Widen(text);
    DWORD wrote = 0;
    return WriteConsoleW(out, wide.data(), static_cast<DWORD>(wide.size()), &wrote, nullptr) &&
           wrote == wide.size();
  }
  DWORD wrote = 0;
  return WriteFile(out, text.data(), static_cast<DWORD>(text.size()), &wrote, nullptr) && wrote == text.size();
}

// Writes `text` where the user who started the program reads it; false when
// there is no such place.
bool WriteToStarter(const std::string& text) {
  // Sent to a file or a pipe ("quillfold.exe --help > help.txt").
  const HANDLE given = GetStdHandle(STD_OUTPUT_HANDLE);
  const DWORD type = given != nullptr && given != INVALID_HANDLE_VALUE ? GetFileType(given) : FILE_TYPE_UNKNOWN;
  if (type == FILE_TYPE_DISK || type == FILE_TYPE_PIPE) return WriteAll(given, text);
  if (!AttachConsole(ATTACH_PARENT_PROCESS)) return type == FILE_TYPE_CHAR && WriteAll(given, text);
  const HANDLE console = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                     nullptr, OPEN_EXISTING, 0, nullptr);
  if (console == INVALID_HANDLE_VALUE) return false;
  // The shell printed its prompt when the program started: begin below it.
  const bool written = WriteAll(console, "\r\n" + text);
  CloseHandle(console);
  return written;
}

}  // namespace

std::string WindowHelpText() { return std::string("Usage: quillfold.exe [FILE|FOLDER]...\n") + ui::kWindowHelp; }

std::optional<int> AnswerWithoutWindow(const wchar_t* command_line) {
  if (command_line == nullptr || *command_line == L'\0') return std::nullopt;
  // Read as the files are (CommandLineFiles): "E:\" --help is a folder and --help.
  const std::vector<std::wstring> words = platform::CommandLineWords(command_line);
  std::string text;
  for (std::size_t i = 1; i < words.size() && text.empty(); ++i) {
    const std::wstring_view word = words[i];
    if (word == L"--help" || word == L"-h") text = WindowHelpText();
    if (word == L"--version" || word == L"-V") text = "quillfold " QUILLFOLD_VERSION "\n";
  }
  if (text.empty()) return std::nullopt;
  if (WriteToStarter(WithCrLf(text))) return 0;
  // A message box ends its text itself.
  while (text.ends_with('\n')) text.pop_back();
  const std::wstring caption = utf16::Widen(ui::kFormCaption);
  return MessageBoxW(nullptr, utf16::Widen(text).c_str(), caption.c_str(), MB_OK | MB_ICONINFORMATION) != 0 ? 0 : 1;
}

}  // namespace quillfold::win32ui
