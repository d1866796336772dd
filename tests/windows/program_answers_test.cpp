// quillfold.exe --help and --version, as a user starts them: with its output
// sent to a file, from a console, and from Explorer (no console at all). Each
// answers without opening the window and ends with status 0.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/support.h"
#include "tests/windows/win_support.h"
#include "ui/win32/answer.h"

namespace quillfold::answers_test {

namespace fs = std::filesystem;
using testing::ScratchDir;

const std::string kVersionLine = "quillfold " QUILLFOLD_VERSION;

struct Started {
  HANDLE process = nullptr;
  DWORD pid = 0;
};

// How the program is started: with its output sent to a file, as a shell
// starts it (the standard handles of the shell's console passed on as they
// are), or as Explorer starts it (no standard handles at all).
enum class From { kFile, kShell, kExplorer };

// Starts quillfold.exe with `args`; from kFile, its output goes to `out`.
Started Start(const std::wstring& args, From from, HANDLE out = nullptr) {
  const fs::path program = wintest::BinDir() / "quillfold.exe";
  std::wstring line = L"\"" + program.wstring() + L"\" " + args;
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  if (from != From::kShell) {
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = out;
    startup.hStdError = out;
  }
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, from == From::kFile, 0, nullptr, nullptr, &startup,
                      &info)) {
    return {};
  }
  CloseHandle(info.hThread);
  return {info.hProcess, info.dwProcessId};
}

DWORD WaitForStatus(HANDLE process) {
  DWORD status = 9999;
  if (WaitForSingleObject(process, 60000) == WAIT_OBJECT_0) GetExitCodeProcess(process, &status);
  CloseHandle(process);
  return status;
}

std::string WithoutCr(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (c != '\r') out += c;
  }
  return out;
}

struct WindowSearch {
  DWORD pid;
  const wchar_t* klass;
  std::vector<HWND> found;
};

BOOL CALLBACK NoteWindowOfClass(HWND window, LPARAM context) {
  auto* search = reinterpret_cast<WindowSearch*>(context);
  DWORD owner = 0;
  GetWindowThreadProcessId(window, &owner);
  wchar_t name[64] = {};
  GetClassNameW(window, name, 64);
  if (owner == search->pid && std::wstring(name) == search->klass) search->found.push_back(window);
  return TRUE;
}

// The top-level windows of process `pid` of the window class `klass`.
std::vector<HWND> WindowsOf(DWORD pid, const wchar_t* klass) {
  WindowSearch search{pid, klass, {}};
  EnumWindows(&NoteWindowOfClass, reinterpret_cast<LPARAM>(&search));
  return search.found;
}

struct Ask {
  const wchar_t* option;
  bool help;
};

TEST(ProgramAnswersTest, HelpAndVersionGoToTheOutputItWasGiven) {
  const ScratchDir scratch;
  for (const Ask& ask : {Ask{L"--version", false}, Ask{L"-V", false}, Ask{L"--help", true}, Ask{L"-h", true},
                         Ask{L"some.nes --version", false}}) {
    SCOPED_TRACE(wintest::Narrow(ask.option));
    const fs::path out = scratch.path() / "out.txt";
    SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
    const HANDLE file =
        CreateFileW(out.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    const Started started = Start(ask.option, From::kFile, file);
    CloseHandle(file);
    ASSERT_NE(started.process, nullptr);
    EXPECT_EQ(WaitForStatus(started.process), 0u);
    std::string text;
    for (const std::uint8_t c : testing::ReadFile(out)) text += static_cast<char>(c);
    // Windows line ends throughout.
    std::size_t line_ends = 0;
    for (std::size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at + 2)) ++line_ends;
    EXPECT_EQ(line_ends, static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')));
    if (ask.help) {
      EXPECT_TRUE(text.starts_with("Usage: quillfold.exe [FILE|FOLDER]...\r\n")) << text;
      EXPECT_NE(text.find("  -V, --version  show the version and exit\r\n"), std::string::npos) << text;
      EXPECT_EQ(WithoutCr(text), win32ui::WindowHelpText());
    } else {
      EXPECT_EQ(text, kVersionLine + "\r\n");
    }
  }
}

// Gives this test a console of its own for its life: a new one, whose screen
// the test can read back.
class OwnConsole {
 public:
  OwnConsole() {
    FreeConsole();
    ok_ = AllocConsole() != FALSE;
  }
  ~OwnConsole() {
    FreeConsole();
    AttachConsole(ATTACH_PARENT_PROCESS);
  }
  OwnConsole(const OwnConsole&) = delete;
  OwnConsole& operator=(const OwnConsole&) = delete;
  bool ok() const { return ok_; }

  // The characters on its screen, its rows joined by line ends, blanks at
  // their ends left out.
  std::string Screen() const {
    const HANDLE out = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   nullptr, OPEN_EXISTING, 0, nullptr);
    CONSOLE_SCREEN_BUFFER_INFO info{};
    GetConsoleScreenBufferInfo(out, &info);
    std::string screen;
    for (SHORT row = 0; row <= info.dwCursorPosition.Y; ++row) {
      std::wstring line(static_cast<std::size_t>(info.dwSize.X), L' ');
      DWORD read = 0;
      ReadConsoleOutputCharacterW(out, line.data(), static_cast<DWORD>(line.size()), COORD{0, row}, &read);
      line.resize(read);
      while (!line.empty() && line.back() == L' ') line.pop_back();
      screen += wintest::Narrow(line) + "\n";
    }
    CloseHandle(out);
    return screen;
  }

 private:
  bool ok_ = false;
};

TEST(ProgramAnswersTest, HelpAndVersionGoToTheConsoleItWasStartedFrom) {
  const OwnConsole console;
  ASSERT_TRUE(console.ok());
  // Started as a shell starts a program of the Windows subsystem: no
  // standard handles of its own.
  const Started started = Start(L"--version", From::kShell);
  ASSERT_NE(started.process, nullptr);
  EXPECT_EQ(WaitForStatus(started.process), 0u);
  EXPECT_NE(console.Screen().find(kVersionLine + "\n"), std::string::npos) << console.Screen();
  EXPECT_TRUE(WindowsOf(started.pid, L"QuillfoldFrmMain").empty());
}

TEST(ProgramAnswersTest, WithNoConsoleHelpAndVersionComeInAMessageBox) {
  // Started from Explorer: no console to write to.
  ASSERT_TRUE(FreeConsole());
  struct Reattach {
    ~Reattach() { AttachConsole(ATTACH_PARENT_PROCESS); }
  } reattach;
  for (const Ask& ask : {Ask{L"--version", false}, Ask{L"--help", true}}) {
    SCOPED_TRACE(wintest::Narrow(ask.option));
    const Started started = Start(ask.option, From::kExplorer);
    ASSERT_NE(started.process, nullptr);
    // The message box comes up once the program waits for input.
    WaitForInputIdle(started.process, 60000);
    std::vector<HWND> boxes = WindowsOf(started.pid, L"#32770");
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (boxes.empty() && WaitForSingleObject(started.process, 20) == WAIT_TIMEOUT &&
           std::chrono::steady_clock::now() < give_up) {
      boxes = WindowsOf(started.pid, L"#32770");
    }
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_TRUE(WindowsOf(started.pid, L"QuillfoldFrmMain").empty()) << "the window opened";
    wchar_t caption[64] = {};
    GetWindowTextW(boxes[0], caption, 64);
    EXPECT_EQ(wintest::Narrow(caption), "Quillfold r5");
    // The message box's text is its static control 0xFFFF.
    std::wstring text(4096, L'\0');
    text.resize(static_cast<std::size_t>(GetDlgItemTextW(boxes[0], 0xFFFF, text.data(), 4096)));
    EXPECT_EQ(WithoutCr(wintest::Narrow(text)) + "\n", ask.help ? win32ui::WindowHelpText() : kVersionLine + "\n");
    PostMessageW(boxes[0], WM_COMMAND, IDOK, 0);
    EXPECT_EQ(WaitForStatus(started.process), 0u);
  }
}

}  // namespace quillfold::answers_test
