// One window per session: files handed to the running window from a second
// start are queued as a drop is (after a batch that runs, in their order), a
// closing window takes none, exactly one of several starts publishes its
// window; and quillfold.exe started again, once or many times at once, hands
// its files to the first and ends.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/support.h"
#include "tests/windows/ticker.h"
#include "tests/windows/win_support.h"
#include "ui/win32/frm_main.h"
#include "ui/win32/running_window.h"

namespace quillfold::running_test {

namespace fs = std::filesystem;
using testing::ScratchDir;
using win32ui::FrmMain;
using win32ui::RunningWindow;
using wintest::ScopedEnvW;
using wintest::Utf8;

void PumpUntilIdle() {
  MSG message;
  while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
}

std::unique_ptr<FrmMain> OpenForm(const std::string& apack) {
  win32ui::FrmMainOptions options;
  options.packer.apack = apack;
  options.quit_on_close = false;
  options.jobs = 1;
  std::string error;
  auto form = FrmMain::Create(GetModuleHandleW(nullptr), std::move(options), &error);
  EXPECT_NE(form, nullptr) << error;
  if (form != nullptr) form->Show(SW_SHOWNOACTIVATE);
  return form;
}

fs::path WriteRom(const fs::path& folder, const std::wstring& name) {
  const fs::path path = folder / name;
  testing::WriteFile(path, testing::MakeRom({.prg_count = 1}));
  return path;
}

std::string PackedLineStart(const fs::path& rom) {
  fs::path out = rom;
  out.replace_extension();
  out += "_k.nes";
  return "Compressed NES file " + Utf8(out) + " down to ";
}

using wintest::Ticker;

// Dispatches messages until `done` holds; false after two minutes.
bool PumpUntil(const std::function<bool()>& done) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= give_up) return false;
    PumpUntilIdle();
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 5, QS_ALLINPUT);
  }
  return true;
}

// A name of the shared block of this test's own.
std::wstring TestBlockName() {
  static int made = 0;
  return L"Local\\QuillfoldTest.RunningWindow." + std::to_wstring(GetCurrentProcessId()) + L"." +
         std::to_wstring(++made);
}

TEST(RunningWindowTest, FilesHandedOverDuringABatchAreQueuedAsADropIs) {
  const ScratchDir roms;
  const ScopedEnvW slow(L"QF_WIDE_APACK", L"sleep:40");
  auto form = OpenForm(wintest::WideApackExe());
  ASSERT_NE(form, nullptr);
  const fs::path first = WriteRom(roms.path(), L"first.nes");
  const fs::path second = WriteRom(roms.path(), L"second.nes");
  const fs::path third = WriteRom(roms.path(), L"third.nes");
  form->OpenFiles({Utf8(first)});
  // Handed over from inside the batch's wait, as a second start's files arrive.
  bool handed = false;
  bool taken = false;
  {
    const Ticker ticker([&] {
      if (handed || !form->batch().running()) return;
      handed = true;
      taken = win32ui::HandFilesTo(form->frmMain(), {Utf8(second), Utf8(third)});
    });
    EXPECT_TRUE(PumpUntil([&] { return handed && !form->batch().running() && form->batch().lines().size() >= 3; }));
  }
  EXPECT_TRUE(taken);
  const std::vector<std::string>& lines = form->batch().lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[0].starts_with(PackedLineStart(first))) << lines[0];
  EXPECT_TRUE(lines[1].starts_with(PackedLineStart(second))) << lines[1];
  EXPECT_TRUE(lines[2].starts_with(PackedLineStart(third))) << lines[2];
}

TEST(RunningWindowTest, AWindowThatIsClosingTakesNoFiles) {
  const ScratchDir roms;
  const ScratchDir temp;
  const ScopedEnvW temp_env(L"TEMP", temp.path().wstring());
  const ScopedEnvW hang(L"QF_WIDE_APACK", L"hang");
  auto form = OpenForm(wintest::WideApackExe());
  ASSERT_NE(form, nullptr);
  const fs::path first = WriteRom(roms.path(), L"first.nes");
  const fs::path late = WriteRom(roms.path(), L"late.nes");
  form->OpenFiles({Utf8(first)});
  const HWND window = form->frmMain();
  bool answered = false;
  bool taken = true;
  {
    // Closed during the batch; a start that hands its files over meanwhile is refused.
    const Ticker ticker([&] {
      if (answered || !form->batch().running()) return;
      answered = true;
      SendMessageW(window, WM_CLOSE, 0, 0);
      taken = win32ui::HandFilesTo(window, {Utf8(late)});
    });
    EXPECT_TRUE(PumpUntil([&] { return form->frmMain() == nullptr; }));
  }
  EXPECT_TRUE(answered);
  EXPECT_FALSE(taken);
  for (const std::string& line : form->batch().lines()) EXPECT_EQ(line.find("late"), std::string::npos) << line;
}

TEST(RunningWindowTest, OneOfSeveralStartsPublishesItsWindowAndTheOthersHandOverToIt) {
  const ScratchDir roms;
  const std::wstring name = TestBlockName();
  auto first_form = OpenForm(wintest::ApackExe());
  auto second_form = OpenForm(wintest::ApackExe());
  ASSERT_NE(first_form, nullptr);
  ASSERT_NE(second_form, nullptr);
  const fs::path rom = WriteRom(roms.path(), L"game.nes");
  {
    // Both start at once: neither finds a window, one publishes its own.
    RunningWindow first(name);
    RunningWindow second(name);
    EXPECT_FALSE(first.HandOver({Utf8(rom)}));
    EXPECT_FALSE(second.HandOver({Utf8(rom)}));
    EXPECT_TRUE(first.Publish(first_form->frmMain()));
    EXPECT_FALSE(second.Publish(second_form->frmMain())) << "two windows published";
    // The other hands its file to the published one.
    EXPECT_TRUE(second.HandOver({Utf8(rom)}));
    PumpUntilIdle();
    ASSERT_EQ(first_form->batch().lines().size(), 1u);
    EXPECT_TRUE(first_form->batch().lines()[0].starts_with(PackedLineStart(rom)));
    EXPECT_TRUE(second_form->batch().lines().empty());
  }
  // Its start has ended: the next finds none and publishes its own.
  RunningWindow next(name);
  EXPECT_FALSE(next.HandOver({Utf8(rom)}));
  EXPECT_TRUE(next.Publish(second_form->frmMain()));

  // A window that has gone without withdrawing (its program ended abruptly)
  // is passed over.
  RunningWindow after(name);
  second_form.reset();
  EXPECT_FALSE(after.HandOver({Utf8(rom)}));
  EXPECT_TRUE(after.Publish(first_form->frmMain()));
}

// Process `pid`'s frmMain windows on the screen.
struct FormSearch {
  DWORD pid;
  std::vector<HWND> forms;
};

BOOL CALLBACK NoteForm(HWND window, LPARAM context) {
  auto* search = reinterpret_cast<FormSearch*>(context);
  DWORD owner = 0;
  GetWindowThreadProcessId(window, &owner);
  wchar_t klass[64] = {};
  GetClassNameW(window, klass, 64);
  // A start that lost the race to publish its window made one it never shows.
  if (owner == search->pid && std::wstring(klass) == L"QuillfoldFrmMain" && IsWindowVisible(window)) {
    search->forms.push_back(window);
  }
  return TRUE;
}

std::vector<HWND> FormsOf(DWORD pid) {
  FormSearch search{pid, {}};
  EnumWindows(&NoteForm, reinterpret_cast<LPARAM>(&search));
  return search.forms;
}

std::string LogOf(HWND form) {
  const HWND box = FindWindowExW(form, nullptr, L"EDIT", nullptr);
  const auto length = static_cast<std::size_t>(SendMessageW(box, WM_GETTEXTLENGTH, 0, 0));
  std::wstring text(length + 1, L'\0');
  const LRESULT got = SendMessageW(box, WM_GETTEXT, length + 1, reinterpret_cast<LPARAM>(text.data()));
  text.resize(static_cast<std::size_t>(got));
  return wintest::Narrow(text);
}

struct Program {
  HANDLE process = nullptr;
  DWORD pid = 0;
};

// Ends whatever of `programs` still runs when a test leaves early, so that
// no window is left for the next test to hand its files to.
struct EndLeftOver {
  std::vector<Program>& programs;
  ~EndLeftOver() {
    for (const Program& program : programs) {
      if (program.process == nullptr) continue;
      if (WaitForSingleObject(program.process, 0) == WAIT_TIMEOUT) {
        TerminateProcess(program.process, 1);
        WaitForSingleObject(program.process, 10000);
      }
      CloseHandle(program.process);
    }
  }
};

Program StartProgram(const std::vector<fs::path>& files, const fs::path& folder) {
  const fs::path program = wintest::BinDir() / "quillfold.exe";
  std::wstring line = L"\"" + program.wstring() + L"\"";
  for (const fs::path& file : files) line += L" \"" + file.wstring() + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, folder.c_str(), &startup,
                      &info)) {
    return {};
  }
  CloseHandle(info.hThread);
  return {info.hProcess, info.dwProcessId};
}

DWORD StatusOf(const Program& program, DWORD wait_ms = 60000) {
  DWORD status = 9999;
  if (WaitForSingleObject(program.process, wait_ms) == WAIT_OBJECT_0) GetExitCodeProcess(program.process, &status);
  return status;
}

// Waits until `form`'s log holds a line for each of `roms` (the program
// packs them beside themselves); false after two minutes.
bool WaitForLog(HWND form, const std::vector<fs::path>& roms) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  for (;;) {
    const std::string log = LogOf(form);
    if (std::all_of(roms.begin(), roms.end(),
                    [&](const fs::path& rom) { return log.find(PackedLineStart(rom)) != std::string::npos; })) {
      return true;
    }
    if (std::chrono::steady_clock::now() >= give_up) return false;
    // The other program's window changes its log; nothing here to wait on.
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
  }
}

TEST(RunningProgramTest, ASecondStartHandsItsFilesToTheFirstAndEnds) {
  const ScratchDir roms;
  const ScratchDir temp;
  const ScopedEnvW temp_env(L"TEMP", temp.path().wstring());
  const fs::path a = WriteRom(roms.path(), L"a.nes");
  const fs::path b = WriteRom(roms.path(), L"b.nes");
  const fs::path c = WriteRom(roms.path(), L"c.nes");
  std::vector<Program> started;
  const EndLeftOver guard{started};
  const Program first = started.emplace_back(StartProgram({a}, roms.path()));
  ASSERT_NE(first.process, nullptr);
  ASSERT_EQ(WaitForInputIdle(first.process, 60000), 0u);
  std::vector<HWND> forms = FormsOf(first.pid);
  ASSERT_EQ(forms.size(), 1u);
  ASSERT_TRUE(WaitForLog(forms[0], {a})) << LogOf(forms[0]);

  // A name relative to the folder the second start runs in, and a full one.
  const Program second = started.emplace_back(StartProgram({fs::path("b.nes"), c}, roms.path()));
  ASSERT_NE(second.process, nullptr);
  EXPECT_EQ(StatusOf(second), 0u) << "the second start did not end";
  EXPECT_TRUE(FormsOf(second.pid).empty());
  EXPECT_TRUE(WaitForLog(forms[0], {a, b, c})) << LogOf(forms[0]);

  PostMessageW(forms[0], WM_CLOSE, 0, 0);
  EXPECT_EQ(StatusOf(first), 0u);
  EXPECT_TRUE(fs::is_empty(temp.path())) << "the work folder was left behind";
}

TEST(RunningProgramTest, StartsMadeAtOnceEndInOneWindowThatPacksEveryFile) {
  // As Explorer's "Open with" on a selection starts one program per file.
  const ScratchDir roms;
  const ScratchDir temp;
  const ScopedEnvW temp_env(L"TEMP", temp.path().wstring());
  std::vector<fs::path> files;
  std::vector<Program> programs;
  const EndLeftOver guard{programs};
  programs.reserve(8);
  for (int i = 0; i < 8; ++i) files.push_back(WriteRom(roms.path(), L"rom" + std::to_wstring(i) + L".nes"));
  for (const fs::path& file : files) {
    programs.push_back(StartProgram({file}, roms.path()));
    ASSERT_NE(programs.back().process, nullptr);
  }
  // All but one end, each once it has handed its file over.
  std::vector<Program> running = programs;
  while (running.size() > 1) {
    std::vector<HANDLE> handles;
    for (const Program& program : running) handles.push_back(program.process);
    const DWORD ended = WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), FALSE, 120000);
    ASSERT_LT(ended, WAIT_OBJECT_0 + handles.size()) << running.size() << " starts still run";
    EXPECT_EQ(StatusOf(running[ended - WAIT_OBJECT_0]), 0u);
    running.erase(running.begin() + static_cast<std::ptrdiff_t>(ended - WAIT_OBJECT_0));
  }
  // The one that stays has the only window, and packs every file.
  const Program stayed = running[0];
  const std::vector<HWND> forms = FormsOf(stayed.pid);
  ASSERT_EQ(forms.size(), 1u);
  const HWND form = forms[0];
  EXPECT_TRUE(WaitForLog(form, files)) << LogOf(form);
  PostMessageW(form, WM_CLOSE, 0, 0);
  EXPECT_EQ(StatusOf(stayed), 0u);
}

}  // namespace quillfold::running_test
