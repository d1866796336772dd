// quillfold.exe --help and --version: answered before anything else, without
// a window, as the Linux window answers them. A program of the Windows
// subsystem has no console of its own: the text goes to the standard output
// it was given (a file or a pipe), else to the console of the program that
// started it (cmd, PowerShell), else into a message box.
//
//   if (const std::optional<int> status = AnswerWithoutWindow(GetCommandLineW())) return *status;
#pragma once

#include <optional>
#include <string>

namespace quillfold::win32ui {

// What --help shows.
std::string WindowHelpText();

// The exit status when `command_line` asks for --help (-h) or --version (-V)
// and the answer was given; nullopt when it asks for neither.
std::optional<int> AnswerWithoutWindow(const wchar_t* command_line);

}  // namespace quillfold::win32ui
