// The real frmMain window: its controls as laid out (from its font, growing
// to fit), files dropped the way the shell drops them (WM_DROPFILES with a
// wide DROPFILES block) on the window, the label and the log, or named on the
// command line, all start the same batch, folders included and several packs
// at once; the log box shows the activity log and keeps the user's selection,
// Tab reaches every control, the trim box changes how the next 256 KB PRG ROM
// is packed, the window works between files, and closing or the end of the
// session during a batch ends the compressors and removes the work folder.
#include <windows.h>
#include <shlobj.h>
#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "engine/ines.h"
#include "tests/support/support.h"
#include "tests/support/zip_writer.h"
#include "platform/command_line.h"
#include "tests/windows/ticker.h"
#include "tests/windows/win_support.h"
#include "ui/win32/frm_main.h"

namespace quillfold {
namespace {

namespace fs = std::filesystem;
using testing::Bytes;
using testing::ScratchDir;
using win32ui::FrmMain;
using wintest::FromUtf8;
using wintest::ScopedEnvW;
using wintest::Utf8;

// A drop as the shell makes it: DROPFILES, then the wide names, each ended
// by a NUL, and one more NUL, in movable global memory.
HGLOBAL MakeDrop(const std::vector<fs::path>& files) {
  std::size_t chars = 1;
  for (const fs::path& file : files) chars += file.wstring().size() + 1;
  const HGLOBAL memory = GlobalAlloc(GHND, sizeof(DROPFILES) + chars * sizeof(wchar_t));
  auto* block = static_cast<DROPFILES*>(GlobalLock(memory));
  block->pFiles = sizeof(DROPFILES);
  block->pt = POINT{20, 20};
  block->fNC = FALSE;
  block->fWide = TRUE;
  auto* names = reinterpret_cast<wchar_t*>(reinterpret_cast<char*>(block) + sizeof(DROPFILES));
  for (const fs::path& file : files) {
    const std::wstring name = file.wstring();
    std::memcpy(names, name.c_str(), (name.size() + 1) * sizeof(wchar_t));
    names += name.size() + 1;
  }
  GlobalUnlock(memory);
  return memory;
}

void PostDrop(HWND target, const std::vector<fs::path>& files) {
  ASSERT_TRUE(PostMessageW(target, WM_DROPFILES, reinterpret_cast<WPARAM>(MakeDrop(files)), 0));
}

// Dispatches until the queue is empty: a posted drop runs its whole batch
// inside its dispatch.
void PumpUntilIdle() {
  MSG message;
  while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
}

std::string WindowText(HWND window) {
  const auto length = static_cast<std::size_t>(SendMessageW(window, WM_GETTEXTLENGTH, 0, 0));
  std::wstring text(length + 1, L'\0');
  const LRESULT got = SendMessageW(window, WM_GETTEXT, length + 1, reinterpret_cast<LPARAM>(text.data()));
  text.resize(static_cast<std::size_t>(got));
  return wintest::Narrow(text);
}

int Dpi() {
  const HDC screen = GetDC(nullptr);
  const int dpi = GetDeviceCaps(screen, LOGPIXELSY);
  ReleaseDC(nullptr, screen);
  return dpi;
}

int Px(int twips) { return MulDiv(twips, Dpi(), 1440); }

// The line with which the log box ends a batch: its counts in the CLI's words.
std::string SummaryLine(int packed, int refused, std::uintmax_t before, std::uintmax_t after) {
  return std::to_string(packed) + " packed, " + std::to_string(refused) + " refused, " + std::to_string(before) +
         " bytes before, " + std::to_string(after) + " bytes after.";
}

class FrmMainTest : public ::testing::Test {
 protected:
  void SetUp() override { Open(wintest::ApackExe()); }

  // The tests open the window with one pack at a time unless they ask for
  // more, and in the system's message font unless they give one.
  void Open(const std::string& apack, int jobs = 1, std::optional<LOGFONTW> font = std::nullopt) {
    form_.reset();
    win32ui::FrmMainOptions options;
    options.packer.apack = apack;
    options.quit_on_close = false;
    options.jobs = jobs;
    options.font = font;
    std::string error;
    form_ = FrmMain::Create(GetModuleHandleW(nullptr), std::move(options), &error);
    ASSERT_NE(form_, nullptr) << error;
    form_->Show(SW_SHOWNOACTIVATE);
    PumpUntilIdle();
  }

  fs::path Rom(const std::wstring& name, const testing::RomShape& layout) {
    const fs::path path = scratch_.path() / name;
    testing::WriteFile(path, testing::MakeRom(layout));
    return path;
  }

  static fs::path Packed(const fs::path& rom) {
    fs::path out = rom;
    out.replace_extension();
    out += "_k.nes";
    return out;
  }

  std::string Log() const { return WindowText(form_->txtLog()); }

  ScratchDir scratch_;
  std::unique_ptr<FrmMain> form_;
};

TEST_F(FrmMainTest, OpensWithItsControlsLaidOutInTwips) {
  EXPECT_EQ(WindowText(form_->frmMain()), "Quillfold r5");
  EXPECT_EQ(WindowText(form_->Label1()), "Drag and drop on NES ROMS!  Max size = 257KB");
  EXPECT_EQ(WindowText(form_->chkTrim()), "Trim PRG to 208k (for DW2)");
  EXPECT_EQ(Log(), "");
  EXPECT_EQ(SendMessageW(form_->chkTrim(), BM_GETCHECK, 0, 0), BST_UNCHECKED);

  RECT client;
  GetClientRect(form_->frmMain(), &client);
  EXPECT_EQ(client.right, Px(4605));
  EXPECT_EQ(client.bottom, Px(3540));

  struct Placement {
    const char* name;
    HWND control;
    int left, top, width, height;  // twips; height 0: sized by its text
    bool may_widen;                // for a caption that needs more room in the system font
  };
  // One left margin for all three; the label spans what the log spans.
  for (const Placement& p : {Placement{"Label1", form_->Label1(), 120, 0, 4455, 0, false},
                             Placement{"txtLog", form_->txtLog(), 120, 240, 4455, 2895, false},
                             Placement{"chkTrim", form_->chkTrim(), 120, 3240, 2535, 255, true}}) {
    RECT r;
    GetWindowRect(p.control, &r);
    MapWindowPoints(nullptr, form_->frmMain(), reinterpret_cast<POINT*>(&r), 2);
    EXPECT_EQ(r.left, Px(p.left)) << p.name;
    EXPECT_EQ(r.top, Px(p.top)) << p.name;
    if (p.may_widen) {
      EXPECT_GE(r.right - r.left, Px(p.width)) << p.name;
      EXPECT_LE(r.right, client.right) << p.name;
    } else {
      EXPECT_EQ(r.right - r.left, Px(p.width)) << p.name;
    }
    if (p.height != 0) {
      EXPECT_EQ(r.bottom - r.top, Px(p.height)) << p.name;
    }
  }
  // The label's text fits on its line, above the log box.
  RECT label;
  GetWindowRect(form_->Label1(), &label);
  EXPECT_GT(label.bottom - label.top, 0);
  EXPECT_LE(label.bottom - label.top, Px(240));

  const auto style = static_cast<DWORD>(GetWindowLongPtrW(form_->txtLog(), GWL_STYLE));
  const auto ex_style = static_cast<DWORD>(GetWindowLongPtrW(form_->txtLog(), GWL_EXSTYLE));
  EXPECT_TRUE(style & ES_MULTILINE);
  EXPECT_TRUE(style & ES_READONLY);
  EXPECT_TRUE(style & WS_VSCROLL);
  EXPECT_FALSE(style & WS_HSCROLL);
  EXPECT_TRUE(ex_style & WS_EX_CLIENTEDGE) << "the log has a text box's sunken edge";
  const auto form_style = static_cast<DWORD>(GetWindowLongPtrW(form_->frmMain(), GWL_STYLE));
  EXPECT_TRUE(form_style & WS_THICKFRAME) << "the window can be sized";
  EXPECT_TRUE(form_style & WS_MAXIMIZEBOX) << "the window can be maximized";
  for (const HWND target : {form_->frmMain(), form_->Label1(), form_->txtLog()}) {
    EXPECT_TRUE(GetWindowLongPtrW(target, GWL_EXSTYLE) & WS_EX_ACCEPTFILES);
  }
  EXPECT_FALSE(GetWindowLongPtrW(form_->chkTrim(), GWL_EXSTYLE) & WS_EX_ACCEPTFILES);
}

TEST_F(FrmMainTest, TheLogHasATextBoxBackgroundAndIgnoresTyping) {
  // The label and the check box sit on the button face, the log on the
  // colour of a text box.
  for (const auto& [control, colour] : {std::pair{form_->txtLog(), COLOR_WINDOW},
                                        std::pair{form_->Label1(), COLOR_BTNFACE},
                                        std::pair{form_->chkTrim(), COLOR_BTNFACE}}) {
    const HDC dc = CreateCompatibleDC(nullptr);
    const LRESULT brush = SendMessageW(form_->frmMain(), WM_CTLCOLORSTATIC, reinterpret_cast<WPARAM>(dc),
                                       reinterpret_cast<LPARAM>(control));
    EXPECT_EQ(reinterpret_cast<HBRUSH>(brush), GetSysColorBrush(colour));
    EXPECT_EQ(GetBkColor(dc), GetSysColor(colour));
    DeleteDC(dc);
  }

  form_->batch().Log("first line");
  SetFocus(form_->txtLog());
  SendMessageW(form_->txtLog(), WM_CHAR, L'x', 0);
  SendMessageW(form_->txtLog(), WM_KEYDOWN, VK_BACK, 0);
  SendMessageW(form_->txtLog(), WM_CHAR, L'\b', 0);
  EXPECT_EQ(Log(), "first line\r\n");
}

TEST_F(FrmMainTest, TextOutAppendsLinesAndPutsTheCaretAtTheEnd) {
  // Far past the edit control's default limit of 32767 characters.
  const std::string line(199, 'z');
  for (int i = 0; i < 400; ++i) form_->batch().Log(line);
  form_->batch().Log("\xd0\x93\xd0\xbe\xd1\x82\xd0\xbe\xd0\xb2\xd0\xbe");  // Cyrillic "Готово"
  std::string expected;
  for (int i = 0; i < 400; ++i) expected += line + "\r\n";
  expected += "\xd0\x93\xd0\xbe\xd1\x82\xd0\xbe\xd0\xb2\xd0\xbe\r\n";
  // Compared as a whole, without printing tens of kilobytes when they differ.
  const std::string shown = Log();
  EXPECT_EQ(shown.size(), expected.size());
  EXPECT_TRUE(shown == expected) << shown.substr(shown.size() > 200 ? shown.size() - 200 : 0);
  EXPECT_TRUE(form_->batch().text() == expected);

  DWORD start = 0;
  DWORD end = 0;
  SendMessageW(form_->txtLog(), EM_GETSEL, reinterpret_cast<WPARAM>(&start), reinterpret_cast<LPARAM>(&end));
  const auto length = static_cast<DWORD>(GetWindowTextLengthW(form_->txtLog()));
  EXPECT_EQ(start, length);
  EXPECT_EQ(end, length);
  // The newest line is in view, not the first.
  EXPECT_GT(SendMessageW(form_->txtLog(), EM_GETFIRSTVISIBLELINE, 0, 0), 0);
}

struct DropTarget {
  const char* name;
  HWND (FrmMain::*control)() const;
};

void PrintTo(const DropTarget& target, std::ostream* os) { *os << target.name; }

class DropTargetTest : public FrmMainTest, public ::testing::WithParamInterface<DropTarget> {};

TEST_P(DropTargetTest, ADropPacksEveryFileInOrder) {
  const fs::path good = Rom(L"game.nes", {.prg_count = 2, .chr_count = 1});
  const fs::path short_file = scratch_.path() / "short.nes";
  testing::WriteFile(short_file, Bytes(31, 0x4E));
  const fs::path second = Rom(L"GAME2.NES", {.prg_count = 1, .flags6 = 0x10, .flags7 = 0x40});

  PostDrop((form_.get()->*GetParam().control)(), {good, short_file, second});
  PumpUntilIdle();

  const Bytes packed = testing::ReadFile(Packed(good));
  const Bytes packed2 = testing::ReadFile(Packed(second));
  EXPECT_EQ(Log(), "Compressed NES file " + Utf8(Packed(good)) + " down to " + std::to_string(packed.size()) +
                       " bytes.\r\n"
                       "Unable to pack " + Utf8(short_file) + "\r\n"
                       "Warning: Mapper 65 is unsupported!\r\n"
                       "Compressed NES file " + Utf8(Packed(second)) + " down to " +
                       std::to_string(packed2.size()) + " bytes.\r\n" +
                       SummaryLine(2, 1, fs::file_size(good) + fs::file_size(second), packed.size() + packed2.size()) +
                       "\r\n");
  ASSERT_GE(packed.size(), 16u);
  EXPECT_EQ(Bytes(packed.begin() + 12, packed.begin() + 16), Bytes({'A', 'P', '3', '2'}));
  EXPECT_FALSE(fs::exists(Packed(short_file)));
}

INSTANTIATE_TEST_SUITE_P(Targets, DropTargetTest,
                         ::testing::Values(DropTarget{"frmMain", &FrmMain::frmMain},
                                           DropTarget{"Label1", &FrmMain::Label1},
                                           DropTarget{"txtLog", &FrmMain::txtLog}),
                         [](const ::testing::TestParamInfo<DropTarget>& param_info) {
                           return std::string(param_info.param.name);
                         });

TEST_F(FrmMainTest, FileNamesOutsideTheAnsiCodePagePack) {
  // "Игра 游戏 (Ω).nes": Cyrillic, CJK and Greek, which no single ANSI code page holds.
  const fs::path rom = Rom(L"\u0418\u0433\u0440\u0430 \u6e38\u620f (\u03a9).nes", {.prg_count = 1, .chr_count = 2});
  PostDrop(form_->txtLog(), {rom});
  PumpUntilIdle();
  const fs::path out = scratch_.path() / L"\u0418\u0433\u0440\u0430 \u6e38\u620f (\u03a9)_k.nes";
  ASSERT_TRUE(fs::exists(out)) << Log();
  EXPECT_EQ(Log(), "Compressed NES file " + Utf8(out) + " down to " + std::to_string(fs::file_size(out)) +
                       " bytes.\r\n" + SummaryLine(1, 0, fs::file_size(rom), fs::file_size(out)) + "\r\n");
}

TEST_F(FrmMainTest, ADroppedZipPacksTheRomsInsideBesideIt) {
  // The archive's name and an entry's name outside the ANSI code page, the
  // entry's folders left out of where it goes.
  const fs::path zip = scratch_.path() / L"\u6e38\u620f.zip";
  const Bytes rom = testing::MakeRom({.prg_count = 1, .chr_count = 1});
  testing::WriteFile(zip, testing::MakeZip({{"roms/\xCE\xA9mega.nes", rom, 8, 0x0800}, {"readme.txt", {'h', 'i'}}}));
  PostDrop(form_->txtLog(), {zip});
  PumpUntilIdle();
  const fs::path out = scratch_.path() / L"\u03a9mega_k.nes";
  ASSERT_TRUE(fs::exists(out)) << Log();
  const std::string size = std::to_string(fs::file_size(out));
  EXPECT_EQ(Log(), "Compressed NES file " + Utf8(out) + " down to " + size + " bytes.\r\n1 packed, 0 refused, " +
                       std::to_string(rom.size()) + " bytes before, " + size + " bytes after.\r\n");
  testing::WriteFile(scratch_.path() / "plain.nes", rom);
  PostDrop(form_->txtLog(), {scratch_.path() / "plain.nes"});
  PumpUntilIdle();
  EXPECT_EQ(testing::ReadFile(out), testing::ReadFile(scratch_.path() / "plain_k.nes"));
}

TEST_F(FrmMainTest, ATempFolderOutsideTheAnsiCodePageWorksWithApack) {
  // apack.exe gets the work files' paths on its command line.
  const ScratchDir temp;
  const fs::path folder = temp.path() / L"\u0412\u0440\u0435\u043c\u0435\u043d\u043d\u0430\u044f \u4e34\u65f6 \u03a9";
  fs::create_directory(folder);
  const ScopedEnvW temp_env(L"TEMP", folder.wstring());
  Open(wintest::ApackExe());
  const fs::path rom = Rom(L"game.nes", {.prg_count = 2, .chr_count = 1});
  PostDrop(form_->frmMain(), {rom});
  PumpUntilIdle();
  ASSERT_TRUE(fs::exists(Packed(rom))) << Log();
  EXPECT_EQ(Log(), "Compressed NES file " + Utf8(Packed(rom)) + " down to " +
                       std::to_string(fs::file_size(Packed(rom))) + " bytes.\r\n" +
                       SummaryLine(1, 0, fs::file_size(rom), fs::file_size(Packed(rom))) + "\r\n");
}

TEST_F(FrmMainTest, TheTrimBoxChangesHowTheNext256kPrgRomIsPacked) {
  auto tag_and_banks = [](const fs::path& path) {
    const Bytes packed = testing::ReadFile(path);
    EXPECT_GE(packed.size(), 16u);
    return std::pair{std::string(packed.begin() + 12, packed.begin() + 16), int{packed[4]}};
  };
  const fs::path banked = Rom(L"banked.nes", {.prg_count = 16});
  const fs::path trimmed = Rom(L"trimmed.nes", {.prg_count = 16});
  const fs::path banked_again = Rom(L"banked again.nes", {.prg_count = 16});

  PostDrop(form_->frmMain(), {banked});
  PumpUntilIdle();
  EXPECT_EQ(tag_and_banks(Packed(banked)), std::pair(std::string("APRG"), 16));

  SendMessageW(form_->chkTrim(), BM_CLICK, 0, 0);
  ASSERT_EQ(SendMessageW(form_->chkTrim(), BM_GETCHECK, 0, 0), BST_CHECKED);
  PostDrop(form_->Label1(), {trimmed});
  PumpUntilIdle();
  EXPECT_EQ(tag_and_banks(Packed(trimmed)), std::pair(std::string("AP32"), 13));

  SendMessageW(form_->chkTrim(), BM_CLICK, 0, 0);
  PostDrop(form_->txtLog(), {banked_again});
  PumpUntilIdle();
  EXPECT_EQ(tag_and_banks(Packed(banked_again)), std::pair(std::string("APRG"), 16));

  const std::vector<std::string>& lines = form_->batch().lines();
  ASSERT_EQ(lines.size(), 4u) << Log();
  EXPECT_EQ(lines[1], "Warning: 256k of PRG ROM.  Trimming down to 208k.  Only DW2 can survive this.");
  EXPECT_EQ(lines[2].rfind("Compressed NES file " + Utf8(Packed(trimmed)), 0), 0u);
}

TEST_F(FrmMainTest, DropsDuringABatchWaitTheirTurn) {
  // The second drop is dispatched by the wait inside the first batch.
  const fs::path first = Rom(L"first.nes", {.prg_count = 16});
  const fs::path second = Rom(L"second.nes", {.prg_count = 1});
  PostDrop(form_->txtLog(), {first});
  PostDrop(form_->Label1(), {second});
  PumpUntilIdle();
  const std::vector<std::string>& lines = form_->batch().lines();
  ASSERT_EQ(lines.size(), 2u) << Log();
  EXPECT_EQ(lines[0].rfind("Compressed NES file " + Utf8(Packed(first)), 0), 0u);
  EXPECT_EQ(lines[1].rfind("Compressed NES file " + Utf8(Packed(second)), 0), 0u);
}

TEST_F(FrmMainTest, ClosingDuringABatchEndsTheCompressorAndTheBatch) {
  const ScratchDir temp;
  const ScopedEnvW temp_env(L"TEMP", temp.path().wstring());
  const ScopedEnvW mode(L"QF_WIDE_APACK", L"hang");
  Open(wintest::WideApackExe());
  const fs::path first = Rom(L"first.nes", {.prg_count = 1});
  const fs::path second = Rom(L"second.nes", {.prg_count = 1});
  PostDrop(form_->frmMain(), {first, second});
  PostMessageW(form_->frmMain(), WM_CLOSE, 0, 0);
  PumpUntilIdle();

  EXPECT_EQ(form_->frmMain(), nullptr) << "the window is gone once the batch has returned";
  // The file in hand and the one queued are logged as stopped, not refused.
  EXPECT_EQ(form_->batch().lines(), (std::vector<std::string>{"Stopped before " + Utf8(first) + " was packed.",
                                                               "Stopped before " + Utf8(second) + " was packed."}));
  EXPECT_FALSE(fs::exists(Packed(first)));
  EXPECT_FALSE(fs::exists(Packed(second)));
  // The compressor has ended: its work directory goes with the window.
  form_.reset();
  EXPECT_TRUE(fs::is_empty(temp.path()));
}


// The processes this one has started that still run.
// Processes this one started that run `program` (its file name): the
// console host the system may start beside a console program is no
// compressor.
std::vector<DWORD> ChildProcesses(const std::string& program) {
  std::vector<DWORD> children;
  const std::wstring name = fs::path(program).filename().wstring();
  const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return children;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof(entry);
  for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
    if (entry.th32ParentProcessID == GetCurrentProcessId() && _wcsicmp(entry.szExeFile, name.c_str()) == 0) {
      children.push_back(entry.th32ProcessID);
    }
  }
  CloseHandle(snapshot);
  return children;
}

// Dispatches messages until `done` holds or `deadline` has passed (then the
// window is closed, which ends its batch); says whether `done` came true.
bool PumpUntil(const std::function<bool()>& done, HWND form,
               std::chrono::milliseconds deadline = std::chrono::seconds(120)) {
  const auto give_up = std::chrono::steady_clock::now() + deadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= give_up) {
      if (IsWindow(form)) PostMessageW(form, WM_CLOSE, 0, 0);
      PumpUntilIdle();
      return false;
    }
    PumpUntilIdle();
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 5, QS_ALLINPUT);
  }
  return true;
}

using wintest::Ticker;

TEST_F(FrmMainTest, TabReachesEveryControlAndSpaceTicksTheTrimBox) {
  SetForegroundWindow(form_->frmMain());
  SetFocus(form_->txtLog());
  ASSERT_EQ(GetFocus(), form_->txtLog());
  const auto key = [&](WPARAM code) {
    for (const UINT kind : {UINT{WM_KEYDOWN}, UINT{WM_KEYUP}}) {
      MSG message{GetFocus(), kind, code, 0, 0, {}};
      EXPECT_TRUE(IsDialogMessageW(form_->frmMain(), &message));
    }
  };
  struct Step {
    WPARAM key;
    HWND focus;
    LRESULT check;
  };
  const Step steps[] = {
      {VK_TAB, form_->chkTrim(), BST_UNCHECKED},
      {VK_SPACE, form_->chkTrim(), BST_CHECKED},
      {VK_TAB, form_->txtLog(), BST_CHECKED},
      {VK_TAB, form_->chkTrim(), BST_CHECKED},
      {VK_SPACE, form_->chkTrim(), BST_UNCHECKED},
  };
  for (const Step& step : steps) {
    key(step.key);
    EXPECT_EQ(GetFocus(), step.focus) << "after key " << step.key;
    EXPECT_EQ(SendMessageW(form_->chkTrim(), BM_GETCHECK, 0, 0), step.check);
  }
  // Coming back by Tab leaves the log's selection as it was.
  DWORD start = 1;
  DWORD end = 1;
  SendMessageW(form_->txtLog(), EM_GETSEL, reinterpret_cast<WPARAM>(&start), reinterpret_cast<LPARAM>(&end));
  EXPECT_EQ(start, end);
}

TEST_F(FrmMainTest, TheLogFollowsItsEndOnlyWithoutASelectionAndWithTheViewAtTheEnd) {
  int next = 0;
  const auto add_lines = [&](int count) {
    for (int i = 0; i < count; ++i) form_->batch().Log("line " + std::to_string(next++));
  };
  const HWND box = form_->txtLog();
  const auto selection = [box] {
    DWORD start = 0;
    DWORD end = 0;
    SendMessageW(box, EM_GETSEL, reinterpret_cast<WPARAM>(&start), reinterpret_cast<LPARAM>(&end));
    return std::pair{start, end};
  };
  const auto first_visible = [box] { return SendMessageW(box, EM_GETFIRSTVISIBLELINE, 0, 0); };
  add_lines(60);
  ASSERT_GT(first_visible(), 0) << "the log must be taller than its box for this test";

  // A selection: kept, and the view stays.
  SendMessageW(box, EM_SETSEL, 5, 40);
  const LRESULT view = first_visible();
  add_lines(5);
  EXPECT_EQ(selection(), std::pair(DWORD{5}, DWORD{40}));
  EXPECT_EQ(first_visible(), view);

  // Nothing selected, but the view scrolled to the top: it stays there.
  SendMessageW(box, EM_SETSEL, 12, 12);
  SendMessageW(box, WM_VSCROLL, SB_TOP, 0);
  ASSERT_EQ(first_visible(), 0);
  add_lines(5);
  EXPECT_EQ(first_visible(), 0);
  EXPECT_EQ(selection(), std::pair(DWORD{12}, DWORD{12}));

  // Back at the end: it follows again, caret after the newest line.
  SendMessageW(box, WM_VSCROLL, SB_BOTTOM, 0);
  add_lines(5);
  const auto length = static_cast<DWORD>(GetWindowTextLengthW(box));
  EXPECT_EQ(selection(), std::pair(length, length));
  EXPECT_GT(first_visible(), view);
  EXPECT_EQ(Log(), form_->batch().text());
}

struct FontCase {
  const char* name;
  int points;  // 0: the system's message font as it is
};

void PrintTo(const FontCase& font, std::ostream* os) { *os << font.name; }

class FontLayoutTest : public FrmMainTest, public ::testing::WithParamInterface<FontCase> {};

TEST_P(FontLayoutTest, LaysOutFromItsFontAndGrowsToFit) {
  std::optional<LOGFONTW> font;
  if (GetParam().points > 0) {
    NONCLIENTMETRICSW metrics{};
    metrics.cbSize = sizeof(metrics);
    ASSERT_TRUE(SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof(metrics), &metrics, 0));
    font = metrics.lfMessageFont;
    font->lfHeight = -MulDiv(GetParam().points, Dpi(), 72);
  }
  Open(wintest::ApackExe(), 1, font);

  RECT client;
  GetClientRect(form_->frmMain(), &client);
  const auto place = [&](HWND control) {
    RECT r;
    GetWindowRect(control, &r);
    MapWindowPoints(nullptr, form_->frmMain(), reinterpret_cast<POINT*>(&r), 2);
    return r;
  };
  // The extent of a control's own text in its own font.
  const auto extent = [](HWND control, int wrap_width) {
    const std::wstring text = wintest::Widen(WindowText(control));
    const HDC dc = GetDC(control);
    const HGDIOBJ old = SelectObject(dc, reinterpret_cast<HGDIOBJ>(SendMessageW(control, WM_GETFONT, 0, 0)));
    RECT box = {0, 0, wrap_width, 0};
    DrawTextW(dc, text.c_str(), -1, &box,
              DT_CALCRECT | DT_NOPREFIX | (wrap_width > 0 ? DT_WORDBREAK : DT_SINGLELINE));
    SelectObject(dc, old);
    ReleaseDC(control, dc);
    return SIZE{box.right - box.left, box.bottom - box.top};
  };
  if (font) {
    LOGFONTW used{};
    GetObjectW(reinterpret_cast<HGDIOBJ>(SendMessageW(form_->Label1(), WM_GETFONT, 0, 0)), sizeof(used), &used);
    EXPECT_EQ(used.lfHeight, font->lfHeight);
  }
  const RECT label = place(form_->Label1());
  const RECT log = place(form_->txtLog());
  const RECT trim = place(form_->chkTrim());
  EXPECT_GE(label.bottom - label.top, extent(form_->Label1(), label.right - label.left).cy)
      << "the label's text is cut";
  EXPECT_LE(label.bottom, log.top) << "the label hides under the log";
  EXPECT_LE(log.bottom, trim.top);
  const SIZE caption = extent(form_->chkTrim(), 0);
  EXPECT_GE(trim.right - trim.left, caption.cx + GetSystemMetrics(SM_CXMENUCHECK)) << "the caption is cut";
  EXPECT_GE(trim.bottom - trim.top, caption.cy);
  for (const RECT& r : {label, log, trim}) {
    EXPECT_GE(r.left, 0);
    EXPECT_LE(r.right, client.right);
    EXPECT_LE(r.bottom, client.bottom);
  }
  // Never smaller than the layout in twips.
  EXPECT_GE(client.right, Px(4605));
  EXPECT_GE(client.bottom, Px(3540));
  EXPECT_EQ(log.bottom - log.top, Px(2895));
}

INSTANTIATE_TEST_SUITE_P(Fonts, FontLayoutTest,
                         ::testing::Values(FontCase{"System", 0}, FontCase{"Points12", 12},
                                           FontCase{"Points16", 16}),
                         [](const ::testing::TestParamInfo<FontCase>& param_info) {
                           return std::string(param_info.param.name);
                         });

struct SizeCase {
  const char* name;
  int points;      // 0: the system's message font as it is
  int width;       // client size asked for; 0: as it opens
  int height;
  bool maximized;  // maximized instead
};

void PrintTo(const SizeCase& size, std::ostream* os) { *os << size.name; }

class SizeLayoutTest : public FrmMainTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(SizeLayoutTest, TheLogTakesTheRoomAndTheLabelAndCheckBoxKeepTheirPlaces) {
  const SizeCase& size = GetParam();
  std::optional<LOGFONTW> font;
  if (size.points > 0) {
    NONCLIENTMETRICSW metrics{};
    metrics.cbSize = sizeof(metrics);
    ASSERT_TRUE(SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof(metrics), &metrics, 0));
    font = metrics.lfMessageFont;
    font->lfHeight = -MulDiv(size.points, Dpi(), 72);
  }
  Open(wintest::ApackExe(), 1, font);
  const HWND form = form_->frmMain();
  const auto place = [&](HWND control) {
    RECT r;
    GetWindowRect(control, &r);
    MapWindowPoints(nullptr, form, reinterpret_cast<POINT*>(&r), 2);
    return r;
  };
  RECT opened;
  GetClientRect(form, &opened);
  const RECT log0 = place(form_->txtLog());
  const RECT trim0 = place(form_->chkTrim());

  if (size.maximized) {
    ShowWindow(form, SW_MAXIMIZE);
  } else if (size.width > 0) {
    RECT frame = {0, 0, size.width, size.height};
    AdjustWindowRectEx(&frame, static_cast<DWORD>(GetWindowLongPtrW(form, GWL_STYLE)), FALSE,
                       static_cast<DWORD>(GetWindowLongPtrW(form, GWL_EXSTYLE)));
    SetWindowPos(form, nullptr, 0, 0, frame.right - frame.left, frame.bottom - frame.top,
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  }
  PumpUntilIdle();
  RECT client;
  GetClientRect(form, &client);
  if (size.maximized) {
    EXPECT_TRUE(IsZoomed(form));
    EXPECT_GT(client.right, opened.right);
    EXPECT_GT(client.bottom, opened.bottom);
  } else if (size.width > 0) {
    EXPECT_EQ(client.right, size.width);
    EXPECT_EQ(client.bottom, size.height);
  }
  const int grew_x = client.right - opened.right;
  const int grew_y = client.bottom - opened.bottom;
  const RECT label = place(form_->Label1());
  const RECT log = place(form_->txtLog());
  const RECT trim = place(form_->chkTrim());

  // The label keeps the top, across the log; the check box the bottom left
  // corner, at its size; all three at one left margin.
  EXPECT_EQ(label.left, Px(120));
  EXPECT_EQ(label.top, 0);
  EXPECT_EQ(label.right, log.right);
  EXPECT_EQ(trim.left, Px(120));
  EXPECT_EQ(trim.right - trim.left, trim0.right - trim0.left);
  EXPECT_EQ(trim.bottom - trim.top, trim0.bottom - trim0.top);
  EXPECT_EQ(client.bottom - trim.bottom, opened.bottom - trim0.bottom);
  // The log grows by what the window grew, and by what a label wrapped on
  // fewer lines gives back.
  EXPECT_EQ(log.left, log0.left);
  EXPECT_EQ(log.right - log.left, (log0.right - log0.left) + grew_x);
  EXPECT_EQ(trim.top - log.bottom, trim0.top - log0.bottom);
  EXPECT_LE(log.top, log0.top);
  EXPECT_GE(log.bottom - log.top, (log0.bottom - log0.top) + grew_y);
  EXPECT_LE(label.bottom, log.top) << "the label hides under the log";
  // Its place in twips, or below the label's wrapped text (240 - 195 twips
  // between them) when that needs more.
  EXPECT_EQ(log.top, std::max(Px(240), static_cast<int>(label.bottom) + Px(45)));
}

INSTANTIATE_TEST_SUITE_P(Sizes, SizeLayoutTest,
                         ::testing::Values(SizeCase{"SystemFontAsOpened", 0, 0, 0, false},
                                           SizeCase{"SystemFont640x400", 0, 640, 400, false},
                                           SizeCase{"SystemFontMaximized", 0, 0, 0, true},
                                           SizeCase{"Points16AsOpened", 16, 0, 0, false},
                                           SizeCase{"Points16At900x560", 16, 900, 560, false},
                                           SizeCase{"Points16Maximized", 16, 0, 0, true}),
                         [](const ::testing::TestParamInfo<SizeCase>& param_info) {
                           return std::string(param_info.param.name);
                         });

TEST_F(FrmMainTest, NeverSmallerThanItOpens) {
  const HWND form = form_->frmMain();
  RECT opened;
  GetWindowRect(form, &opened);
  SetWindowPos(form, nullptr, 0, 0, 100, 80, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  RECT now;
  GetWindowRect(form, &now);
  EXPECT_EQ(now.right - now.left, opened.right - opened.left);
  EXPECT_EQ(now.bottom - now.top, opened.bottom - opened.top);
}

class EndSessionTest : public FrmMainTest, public ::testing::WithParamInterface<int> {};

TEST_P(EndSessionTest, EndsTheCompressorsAndRemovesTheWorkFolderBeforeAnswering) {
  const ScratchDir temp;
  const ScopedEnvW temp_env(L"TEMP", temp.path().wstring());
  const ScopedEnvW mode(L"QF_WIDE_APACK", L"hang");
  const int jobs = GetParam();
  Open(wintest::WideApackExe(), jobs);
  std::vector<fs::path> roms;
  for (int i = 0; i < 4; ++i) roms.push_back(Rom(L"rom" + std::to_wstring(i) + L".nes", {.prg_count = 1}));
  PostDrop(form_->frmMain(), roms);

  bool ended = false;
  std::size_t running_before = 0;
  std::vector<DWORD> running_after = {0};
  bool temp_empty_after = false;
  // The batch runs inside the drop's dispatch, so PumpUntil's own deadline
  // is not reached while it waits: should the compressors never all be
  // seen running, the window is closed from here, which ends the batch.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool gave_up = false;
  Ticker ticker([&] {
    if (ended || gave_up) return;
    const std::vector<DWORD> children = ChildProcesses(wintest::WideApackExe());
    if (children.size() < static_cast<std::size_t>(jobs)) {
      if (std::chrono::steady_clock::now() < give_up) return;
      gave_up = true;
      PostMessageW(form_->frmMain(), WM_CLOSE, 0, 0);
      return;
    }
    ended = true;
    running_before = children.size();
    SendMessageW(form_->frmMain(), WM_QUERYENDSESSION, 0, static_cast<LPARAM>(ENDSESSION_LOGOFF));
    SendMessageW(form_->frmMain(), WM_ENDSESSION, TRUE, static_cast<LPARAM>(ENDSESSION_LOGOFF));
    // What Windows would find once the message has been answered.
    running_after = ChildProcesses(wintest::WideApackExe());
    temp_empty_after = fs::is_empty(temp.path());
    // Should the session end have done nothing, this ends the batch.
    PostMessageW(form_->frmMain(), WM_CLOSE, 0, 0);
  });
  EXPECT_TRUE(PumpUntil([&] { return (ended || gave_up) && !form_->batch().running(); }, form_->frmMain()));
  ASSERT_TRUE(ended) << "fewer than " << jobs << " compressors were ever seen running at once";
  EXPECT_EQ(running_before, static_cast<std::size_t>(jobs));
  EXPECT_TRUE(running_after.empty()) << "a compressor outlived the session";
  EXPECT_TRUE(temp_empty_after) << "the work folder outlived the session";
  for (const fs::path& rom : roms) EXPECT_FALSE(fs::exists(Packed(rom)));
}

INSTANTIATE_TEST_SUITE_P(Jobs, EndSessionTest, ::testing::Values(1, 3));

TEST_F(FrmMainTest, CommandLineFilesAreFullPathsInOrder) {
  const fs::path previous = fs::current_path();
  fs::current_path(scratch_.path());
  const std::vector<std::string> files =
      win32ui::CommandLineFiles(L"quillfold.exe zeta.nes \"C:\\roms\\b c.nes\" \"\" sub\\..\\x.nes "
                                L"\u0418\u0433\u0440\u0430.nes");
  fs::current_path(previous);
  const std::vector<std::string> expected = {
      Utf8(scratch_.path() / "zeta.nes"),
      "C:\\roms\\b c.nes",
      Utf8(scratch_.path() / "x.nes"),
      Utf8(scratch_.path() / L"\u0418\u0433\u0440\u0430.nes"),
  };
  EXPECT_EQ(files, expected);
  // Quoted folders ending in a backslash, as Explorer passes a drive root or
  // a folder: each is that folder, whole.
  EXPECT_EQ(win32ui::CommandLineFiles(L"quillfold.exe \"C:\\dir\\\" \"C:\\sp ace\\\" \"E:\\\""),
            (std::vector<std::string>{"C:\\dir\\", "C:\\sp ace\\", "E:\\"}));
  EXPECT_TRUE(win32ui::CommandLineFiles(L"quillfold.exe").empty());
  EXPECT_TRUE(win32ui::CommandLineFiles(L"").empty());
}

TEST_F(FrmMainTest, OpenFilesPacksFilesAndFoldersAsADropDoes) {
  fs::create_directories(scratch_.path() / "set" / "b");
  const fs::path inner = Rom(L"set\\b\\inner.nes", {.prg_count = 1});
  const fs::path outer = Rom(L"set\\Outer.NES", {.prg_count = 2});
  const fs::path single = Rom(L"single.nes", {.prg_count = 1, .chr_count = 1});
  form_->OpenFiles({Utf8(scratch_.path() / "set"), Utf8(single)});
  EXPECT_TRUE(PumpUntil([&] { return form_->batch().lines().size() >= 3 && !form_->batch().running(); },
                        form_->frmMain()));
  const std::vector<std::string> expected = {
      "Compressed NES file " + Utf8(Packed(outer)) + " down to " + std::to_string(fs::file_size(Packed(outer))) +
          " bytes.",
      "Compressed NES file " + Utf8(Packed(inner)) + " down to " + std::to_string(fs::file_size(Packed(inner))) +
          " bytes.",
      "Compressed NES file " + Utf8(Packed(single)) + " down to " +
          std::to_string(fs::file_size(Packed(single))) + " bytes.",
  };
  EXPECT_EQ(form_->batch().lines(), expected);
}

TEST_F(FrmMainTest, ManyPacksAtOnceLogAndPackAsOneAtATime) {
  const auto pack = [&](const std::wstring& root, int jobs) {
    fs::create_directories(scratch_.path() / root / "a");
    std::vector<fs::path> roms = {
        Rom(root + L"\\a\\one.nes", {.prg_count = 1, .chr_count = 1}), Rom(root + L"\\a\\two.nes", {.prg_count = 2}),
        Rom(root + L"\\three.nes", {.prg_count = 16}), Rom(root + L"\\four.nes", {.prg_count = 1})};
    testing::WriteFile(scratch_.path() / root / "a" / "junk.nes", Bytes(20, 'x'));
    Open(wintest::ApackExe(), jobs);
    PostDrop(form_->frmMain(), {scratch_.path() / root});
    PumpUntil([&] { return !form_->batch().lines().empty() && !form_->batch().running(); }, form_->frmMain());
    std::vector<std::string> lines;
    const std::string prefix = Utf8(scratch_.path() / root);
    for (std::string line : form_->batch().lines()) {
      if (const auto at = line.find(prefix); at != std::string::npos) line.replace(at, prefix.size(), "ROOT");
      lines.push_back(line);
    }
    std::vector<Bytes> packed;
    for (const fs::path& rom : roms) packed.push_back(testing::ReadFile(Packed(rom)));
    return std::pair{lines, packed};
  };
  const auto one = pack(L"one", 1);
  const auto many = pack(L"many", 4);
  EXPECT_EQ(one.first.size(), 5u);
  EXPECT_EQ(many.first, one.first);
  EXPECT_TRUE(many.second == one.second) << "the packed bytes differ with four packs at once";
}

TEST_F(FrmMainTest, ABatchOfNonRomsLetsTheWindowWorkBetweenFiles) {
  constexpr int kFiles = 3000;
  // A hundred to a folder: Wine looks for a name that is not there (each new
  // file, each output the batch looks for) by reading the whole folder, so
  // one folder of 3000 would make the files cost the square of their number.
  constexpr int kFilesPerFolder = 100;
  std::vector<fs::path> files;
  for (int i = 0; i < kFiles; ++i) {
    const fs::path folder = scratch_.path() / ("f" + std::to_string(i / kFilesPerFolder));
    if (i % kFilesPerFolder == 0) fs::create_directory(folder);
    files.push_back(folder / ("text" + std::to_string(i) + ".txt"));
    testing::WriteFile(files.back(), Bytes(20, 'x'));
  }
  const fs::path rom = Rom(L"game.nes", {.prg_count = 1});
  PostDrop(form_->frmMain(), files);
  std::size_t lines_at_tick = 0;
  bool ticked = false;
  {
    Ticker ticker([&] {
      if (ticked || !form_->batch().running()) return;
      ticked = true;
      lines_at_tick = form_->batch().lines().size();
      PostDrop(form_->Label1(), {rom});
    });
    EXPECT_TRUE(PumpUntil([&] { return form_->batch().lines().size() == kFiles + 1 && !form_->batch().running(); },
                          form_->frmMain()));
  }
  ASSERT_TRUE(ticked);
  EXPECT_GT(lines_at_tick, 0u);
  EXPECT_LT(lines_at_tick, static_cast<std::size_t>(kFiles)) << "no message was handled during the batch";
  const std::vector<std::string>& lines = form_->batch().lines();
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kFiles) + 1);
  EXPECT_EQ(lines[kFiles - 1], "Unable to pack " + Utf8(files.back()));
  EXPECT_EQ(lines.back().rfind("Compressed NES file " + Utf8(Packed(rom)), 0), 0u) << lines.back();

  // And a close made during such a batch takes effect at once.
  Open(wintest::ApackExe());
  PostDrop(form_->frmMain(), files);
  std::size_t lines_at_close = 0;
  bool closed = false;
  {
    Ticker ticker([&] {
      if (closed || !form_->batch().running()) return;
      closed = true;
      lines_at_close = form_->batch().lines().size();
      PostMessageW(form_->frmMain(), WM_CLOSE, 0, 0);
    });
    EXPECT_TRUE(PumpUntil([&] { return form_->frmMain() == nullptr; }, form_->frmMain()));
  }
  ASSERT_TRUE(closed);
  EXPECT_LT(lines_at_close, static_cast<std::size_t>(kFiles));
  // Nothing is packed after the close: every later file is logged as stopped.
  const std::vector<std::string>& after = form_->batch().lines();
  for (std::size_t i = lines_at_close + 10; i < after.size(); ++i) {
    ASSERT_EQ(after[i].rfind("Stopped before ", 0), 0u) << "the batch went on after the close: " << after[i];
  }
}

// A key as the keyboard delivers it to the control with the focus: its
// WM_KEYDOWN and WM_KEYUP, for the message loop that runs (TranslateMessage
// adds the WM_CHAR).
void PostKey(HWND control, WPARAM key) {
  const auto scan = static_cast<LPARAM>(MapVirtualKeyW(static_cast<UINT>(key), MAPVK_VK_TO_VSC));
  PostMessageW(control, WM_KEYDOWN, key, 1 | (scan << 16));
  PostMessageW(control, WM_KEYUP, key, 1 | (scan << 16) | (LPARAM{3} << 30));
}

TEST_F(FrmMainTest, NoKeyOnAnyControlEndsTheWindowOrItsBatch) {
  const ScopedEnvW mode(L"QF_WIDE_APACK", L"sleep:100");
  Open(wintest::WideApackExe());
  std::vector<fs::path> roms;
  for (int i = 0; i < 12; ++i) roms.push_back(Rom(L"rom" + std::to_wstring(i) + L".nes", {.prg_count = 1}));
  SetForegroundWindow(form_->frmMain());
  struct Step {
    const char* key_name;
    WPARAM key;
    HWND on;
    HWND focus_after;
    LRESULT check_after;
  };
  const HWND log = form_->txtLog();
  const HWND trim = form_->chkTrim();
  const std::vector<Step> steps = {
      {"Escape", VK_ESCAPE, log, log, BST_UNCHECKED},   {"Enter", VK_RETURN, log, log, BST_UNCHECKED},
      {"Space", VK_SPACE, log, log, BST_UNCHECKED},     {"Tab", VK_TAB, log, trim, BST_UNCHECKED},
      {"Escape", VK_ESCAPE, trim, trim, BST_UNCHECKED}, {"Enter", VK_RETURN, trim, trim, BST_UNCHECKED},
      {"Space", VK_SPACE, trim, trim, BST_CHECKED},     {"Tab", VK_TAB, trim, log, BST_CHECKED},
  };
  PostDrop(form_->frmMain(), roms);
  // One step a tick: a timer fires only once the messages a key made have
  // all been handled, so each tick sees what the key before it did.
  std::size_t next = 0;
  std::size_t lines_at_last_key = 0;
  std::size_t focus_not_seen = 0;
  {
    Ticker ticker([&] {
      if (next > steps.size() || !form_->batch().running()) return;
      if (next > 0) {
        const Step& done = steps[next - 1];
        const std::string where = std::string(done.key_name) + (done.on == log ? " on txtLog" : " on chkTrim");
        EXPECT_NE(form_->frmMain(), nullptr) << where << " ended the window";
        EXPECT_TRUE(form_->frmMain() != nullptr && IsWindowVisible(form_->frmMain())) << where;
        EXPECT_FALSE(form_->batch().cancelled()) << where << " stopped the batch";
        // Another test's window, in the same Wine desktop, may take the
        // foreground for a moment; where the focus went is then not ours to see.
        if (GetForegroundWindow() == form_->frmMain()) {
          EXPECT_EQ(GetFocus(), done.focus_after) << where;
        } else {
          ++focus_not_seen;
        }
        EXPECT_EQ(SendMessageW(trim, BM_GETCHECK, 0, 0), done.check_after) << where;
      }
      if (next == steps.size()) {
        lines_at_last_key = form_->batch().lines().size();
        ++next;
        return;
      }
      SetForegroundWindow(form_->frmMain());
      SetFocus(steps[next].on);
      PostKey(steps[next].on, steps[next].key);
      ++next;
    });
    EXPECT_TRUE(PumpUntil(
        [&] {
          return form_->frmMain() == nullptr ||
                 (!form_->batch().running() && form_->batch().lines().size() >= roms.size());
        },
        form_->frmMain()));
  }
  EXPECT_EQ(next, steps.size() + 1) << "the batch ended before every key was pressed";
  EXPECT_LT(lines_at_last_key, roms.size()) << "the keys came after the batch";
  EXPECT_LT(focus_not_seen, steps.size()) << "the window never had the foreground to check the focus";
  ASSERT_NE(form_->frmMain(), nullptr);
  EXPECT_EQ(form_->batch().lines().size(), roms.size()) << Log();
  for (const fs::path& rom : roms) EXPECT_TRUE(fs::exists(Packed(rom))) << Utf8(rom);
}

TEST_F(FrmMainTest, AltF4DuringABatchClosesTheWindowAsItsCloseBoxDoes) {
  const ScopedEnvW mode(L"QF_WIDE_APACK", L"sleep:100");
  Open(wintest::WideApackExe());
  std::vector<fs::path> roms;
  for (int i = 0; i < 6; ++i) roms.push_back(Rom(L"rom" + std::to_wstring(i) + L".nes", {.prg_count = 1}));
  SetForegroundWindow(form_->frmMain());
  SetFocus(form_->txtLog());
  PostDrop(form_->frmMain(), roms);
  bool pressed = false;
  {
    Ticker ticker([&] {
      if (pressed || !form_->batch().running()) return;
      pressed = true;
      // Alt held: bit 29 of the key's lParam.
      const auto scan = static_cast<LPARAM>(MapVirtualKeyW(VK_F4, MAPVK_VK_TO_VSC));
      // To the log, which has the focus: another test's window in the same
      // Wine desktop may hold the foreground, and GetFocus() is then null.
      SetForegroundWindow(form_->frmMain());
      SetFocus(form_->txtLog());
      PostMessageW(form_->txtLog(), WM_SYSKEYDOWN, VK_F4, 1 | (scan << 16) | (LPARAM{1} << 29));
    });
    EXPECT_TRUE(PumpUntil([&] { return form_->frmMain() == nullptr; }, form_->frmMain()));
  }
  EXPECT_TRUE(pressed);
  // What Alt+F4 stopped is said to be stopped, not packed.
  const std::vector<std::string>& lines = form_->batch().lines();
  EXPECT_LT(std::count_if(lines.begin(), lines.end(), [](const std::string& line) { return line.starts_with("Compressed NES file "); }),
            static_cast<std::ptrdiff_t>(roms.size()))
      << "the batch went on after Alt+F4";
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) { return line.starts_with("Stopped before "); }));
}

// This process's descendants: the compressors and whatever the system
// started for them (a console host), but not the other test programs that
// share the Wine session.
std::set<DWORD> Descendants() {
  std::vector<std::pair<DWORD, DWORD>> parent_of;  // {pid, parent}
  const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot != INVALID_HANDLE_VALUE) {
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof(entry);
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
      parent_of.emplace_back(entry.th32ProcessID, entry.th32ParentProcessID);
    }
    CloseHandle(snapshot);
  }
  std::set<DWORD> found = {GetCurrentProcessId()};
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [pid, parent] : parent_of) {
      if (found.count(parent) != 0 && found.insert(pid).second) grew = true;
    }
  }
  found.erase(GetCurrentProcessId());
  return found;
}

struct WindowSearch {
  std::set<DWORD> owners;
  std::set<HWND> found;
};

BOOL CALLBACK NoteDescendantsWindow(HWND window, LPARAM context) {
  auto* search = reinterpret_cast<WindowSearch*>(context);
  DWORD pid = 0;
  GetWindowThreadProcessId(window, &pid);
  if (search->owners.count(pid) != 0 && IsWindowVisible(window)) search->found.insert(window);
  return TRUE;
}

// The visible top-level windows of the processes this one started (a
// console's among them).
std::set<HWND> OtherProcessesWindows() {
  WindowSearch search{Descendants(), {}};
  if (!search.owners.empty()) EnumWindows(&NoteDescendantsWindow, reinterpret_cast<LPARAM>(&search));
  return search.found;
}

TEST_F(FrmMainTest, TheCompressorRunsWithoutAConsoleWindow) {
  const ScratchDir temp;
  const fs::path journal = temp.path() / "consoles.txt";
  const ScopedEnvW mode(L"QF_WIDE_APACK", L"sleep:50");
  const ScopedEnvW console(L"QF_WIDE_APACK_CONSOLE", journal.wstring());
  Open(wintest::WideApackExe(), 2);
  std::vector<fs::path> roms;
  for (int i = 0; i < 4; ++i) roms.push_back(Rom(L"rom" + std::to_wstring(i) + L".nes", {.prg_count = 1, .chr_count = 1}));
  // The window runs without a console of its own, as quillfold.exe does;
  // then a console program it starts gets one unless it is told not to.
  ASSERT_TRUE(FreeConsole());
  struct Reattach {
    ~Reattach() { AttachConsole(ATTACH_PARENT_PROCESS); }
  } reattach;
  const std::set<HWND> windows_before = OtherProcessesWindows();
  std::set<HWND> windows_during;
  PostDrop(form_->frmMain(), roms);
  {
    Ticker ticker([&] {
      for (const HWND window : OtherProcessesWindows()) {
        if (windows_before.count(window) == 0) windows_during.insert(window);
      }
    });
    EXPECT_TRUE(PumpUntil([&] { return form_->batch().lines().size() >= roms.size() && !form_->batch().running(); },
                          form_->frmMain()));
  }
  for (const fs::path& rom : roms) EXPECT_TRUE(fs::exists(Packed(rom))) << Log();
  // Two compressor runs a ROM (PRG and CHR), each without a console window
  // (a console, as CREATE_NO_WINDOW gives it, or none).
  std::ifstream in(journal);
  std::vector<std::string> runs;
  for (std::string line; std::getline(in, line);) runs.push_back(line);
  EXPECT_EQ(runs.size(), 2 * roms.size());
  for (const std::string& run : runs) EXPECT_NE(run, "window");
  EXPECT_TRUE(windows_during.empty()) << windows_during.size() << " windows of the compressors came up during the batch";
}

TEST_F(FrmMainTest, TheTitleAndTaskbarCountTheBatchAndTheLogBoxEndsWithItsSummary) {
  const ScopedEnvW mode(L"QF_WIDE_APACK", L"sleep:40");
  Open(wintest::WideApackExe());
  const fs::path a = Rom(L"a.nes", {.prg_count = 1});
  const fs::path junk = scratch_.path() / "junk.nes";
  testing::WriteFile(junk, Bytes(20, 0x4E));
  const fs::path b = Rom(L"b.nes", {.prg_count = 2, .chr_count = 1});
  const fs::path late = Rom(L"late.nes", {.prg_count = 1, .chr_count = 1});
  const std::string caption = "Quillfold r5";
  const std::string dash = " \xE2\x80\x94 ";

  struct Seen {
    std::string title;
    std::pair<ULONGLONG, ULONGLONG> taskbar;
  };
  std::vector<Seen> seen;
  bool dropped_late = false;
  PostDrop(form_->frmMain(), {a, junk, b});
  {
    Ticker ticker([&] {
      if (form_->frmMain() == nullptr) return;
      const Seen now{WindowText(form_->frmMain()), form_->taskbar().shown()};
      if (seen.empty() || seen.back().title != now.title) seen.push_back(now);
      // Once the batch shows its count, a drop adds one more file to it.
      if (!dropped_late && now.title.starts_with(caption + dash)) {
        dropped_late = true;
        PostDrop(form_->Label1(), {late});
      }
    });
    EXPECT_TRUE(PumpUntil([&] { return form_->batch().lines().size() >= 4 && !form_->batch().running(); },
                          form_->frmMain()));
  }
  ASSERT_TRUE(dropped_late);
  std::size_t last_done = 0;
  std::set<std::size_t> totals;
  for (const Seen& s : seen) {
    if (s.title == caption) continue;
    ASSERT_TRUE(s.title.starts_with(caption + dash)) << s.title;
    const std::string count = s.title.substr(caption.size() + dash.size());
    const std::size_t slash = count.find('/');
    ASSERT_NE(slash, std::string::npos) << s.title;
    const std::size_t done = std::stoul(count.substr(0, slash));
    const std::size_t total = std::stoul(count.substr(slash + 1));
    EXPECT_GE(done, last_done) << s.title;
    EXPECT_LE(done, total) << s.title;
    // The taskbar button is given the same fraction.
    EXPECT_EQ(s.taskbar, (std::pair<ULONGLONG, ULONGLONG>{done, total})) << s.title;
    last_done = done;
    totals.insert(total);
  }
  EXPECT_EQ(totals, (std::set<std::size_t>{3, 4}));
  EXPECT_EQ(WindowText(form_->frmMain()), caption) << "the caption is back once the batch has ended";
  EXPECT_EQ(form_->taskbar().shown(), (std::pair<ULONGLONG, ULONGLONG>{0, 0})) << "the taskbar still shows a batch";

  // The activity log holds the files' lines; the box ends with the counts.
  const std::vector<std::string> results = {
      "Compressed NES file " + Utf8(Packed(a)) + " down to " + std::to_string(fs::file_size(Packed(a))) + " bytes.",
      "Unable to pack " + Utf8(junk),
      "Compressed NES file " + Utf8(Packed(b)) + " down to " + std::to_string(fs::file_size(Packed(b))) + " bytes.",
      "Compressed NES file " + Utf8(Packed(late)) + " down to " + std::to_string(fs::file_size(Packed(late))) +
          " bytes.",
  };
  EXPECT_EQ(form_->batch().lines(), results);
  std::string shown;
  for (const std::string& line : results) shown += line + "\r\n";
  shown += SummaryLine(3, 1, fs::file_size(a) + fs::file_size(b) + fs::file_size(late),
                       fs::file_size(Packed(a)) + fs::file_size(Packed(b)) + fs::file_size(Packed(late))) +
           "\r\n";
  EXPECT_EQ(Log(), shown);
}

// `path` in the form that lifts the 260-character limit of the Win32 calls.
std::wstring Extended(const fs::path& path) { return L"\\\\?\\" + path.wstring(); }

bool ExistsLong(const fs::path& path) { return GetFileAttributesW(Extended(path).c_str()) != INVALID_FILE_ATTRIBUTES; }

// Makes the folders of `folder` that are missing, whatever its length.
void CreateFoldersLong(const fs::path& folder) {
  fs::path made;
  for (const fs::path& part : folder) {
    made /= part;
    if (made.has_root_directory() && made != made.root_path()) CreateDirectoryW(Extended(made).c_str(), nullptr);
  }
}

// Removes `folder` and everything inside it, whatever its length
// (std::filesystem's removal cannot walk such a tree here).
void RemoveTreeLong(const fs::path& folder) {
  WIN32_FIND_DATAW found;
  const HANDLE search = FindFirstFileW((Extended(folder) + L"\\*").c_str(), &found);
  if (search != INVALID_HANDLE_VALUE) {
    do {
      const std::wstring name = found.cFileName;
      if (name == L"." || name == L"..") continue;
      if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        RemoveTreeLong(folder / name);
      } else {
        DeleteFileW(Extended(folder / name).c_str());
      }
    } while (FindNextFileW(search, &found));
    FindClose(search);
  }
  RemoveDirectoryW(Extended(folder).c_str());
}

void WriteFileLong(const fs::path& path, const Bytes& data) {
  const HANDLE file = CreateFileW(Extended(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  DWORD wrote = 0;
  WriteFile(file, data.data(), static_cast<DWORD>(data.size()), &wrote, nullptr);
  CloseHandle(file);
}

// Runs quillfold-cli.exe on `args`; its exit status and what it printed.
std::pair<DWORD, std::string> RunCli(const std::wstring& args, const fs::path& folder) {
  const fs::path program = wintest::BinDir() / "quillfold-cli.exe";
  const fs::path out = folder / "cli.txt";
  SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
  const HANDLE file = CreateFileW(out.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS, 0, nullptr);
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = file;
  startup.hStdError = file;
  std::wstring line = L"\"" + program.wstring() + L"\" " + args;
  PROCESS_INFORMATION info{};
  DWORD status = 9999;
  if (CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &info)) {
    WaitForSingleObject(info.hProcess, 120000);
    GetExitCodeProcess(info.hProcess, &status);
    CloseHandle(info.hProcess);
    CloseHandle(info.hThread);
  }
  CloseHandle(file);
  std::string text;
  for (const std::uint8_t c : testing::ReadFile(out)) {
    if (c != '\r') text += static_cast<char>(c);
  }
  return {status, text};
}

TEST_F(FrmMainTest, FoldersAndRomsPastTheOldPathLimitPackInTheWindowAndTheCli) {
  // The ROM's full path, in characters, around the 260 of MAX_PATH; its
  // folder's runs past 248 from 300 on, and the packed file's is two longer.
  const ScratchDir root;
  for (const std::size_t length : {200u, 250u, 255u, 258u, 259u, 260u, 261u, 300u, 400u, 1000u}) {
    SCOPED_TRACE(length);
    const fs::path base = root.path() / ("L" + std::to_string(length));
    // Folders of 50 characters, then a name that makes up the length asked for.
    fs::path folder = base;
    std::size_t left = length - base.wstring().size() - 1;
    while (left > 60) {
      folder /= std::wstring(50, L'd');
      left -= 51;
    }
    const std::wstring stem(left - 4, L'g');
    const fs::path rom = folder / (stem + L".nes");
    ASSERT_EQ(rom.wstring().size(), length) << Utf8(rom);
    CreateFoldersLong(folder);
    WriteFileLong(rom, testing::MakeRom({.prg_count = 1, .chr_count = 1}));
    const fs::path out = folder / (stem + L"_k.nes");

    // The window, given the top folder: it walks down to the ROM.
    Open(wintest::ApackExe());
    PostDrop(form_->frmMain(), {base});
    PumpUntilIdle();
    const std::vector<std::string>& lines = form_->batch().lines();
    ASSERT_EQ(lines.size(), 1u) << Log();
    EXPECT_EQ(lines[0].rfind("Compressed NES file " + Utf8(out) + " down to ", 0), 0u) << lines[0];
    EXPECT_TRUE(ExistsLong(out));
    DeleteFileW(Extended(out).c_str());

    // The CLI, given the folder and the ROM itself.
    for (const fs::path& arg : {base, rom}) {
      const auto [status, printed] = RunCli(L"\"" + arg.wstring() + L"\"", root.path());
      EXPECT_EQ(status, 0u) << printed;
      EXPECT_EQ(printed.rfind("Compressed NES file " + Utf8(out) + " down to ", 0), 0u) << printed;
      EXPECT_TRUE(ExistsLong(out));
      DeleteFileW(Extended(out).c_str());
    }
    form_.reset();
    RemoveTreeLong(base);
  }
}

TEST(CommandLineWords, AQuoteOnlyStartsOrEndsAQuotedRunAndEveryBackslashStays) {
  struct Case {
    const wchar_t* line;
    std::vector<std::wstring> words;
  };
  const Case cases[] = {
      {L"p.exe", {L"p.exe"}},
      {L"\"C:\\Program Files\\q.exe\" a", {L"C:\\Program Files\\q.exe", L"a"}},
      {L"q \"E:\\\"", {L"q", L"E:\\"}},
      {L"q \"C:\\dir\\\" \"C:\\sp ace\\\"", {L"q", L"C:\\dir\\", L"C:\\sp ace\\"}},
      {L"q C:\\a\\\\b \t -o  \"out dir\"", {L"q", L"C:\\a\\\\b", L"-o", L"out dir"}},
      {L"q \"\" x\"y z\"w", {L"q", L"", L"xy zw"}},
      {L"q --files-from=\"C:\\l i\\st.txt\"", {L"q", L"--files-from=C:\\l i\\st.txt"}},
      {L"q \"unended", {L"q", L"unended"}},
      {L"q   ", {L"q"}},
  };
  for (const Case& c : cases) EXPECT_EQ(platform::CommandLineWords(c.line), c.words) << Narrow(c.line);
  EXPECT_TRUE(platform::CommandLineWords(L"").empty());
}

TEST(CliProgramTest, AQuotedFolderEndingInABackslashIsThatFolder) {
  const ScratchDir scratch;
  fs::create_directory(scratch.path() / "sp ace");
  testing::WriteFile(scratch.path() / "sp ace" / "g.nes", testing::MakeRom({.prg_count = 1}));
  testing::WriteFile(scratch.path() / "h.nes", testing::MakeRom({.prg_count = 1}));
  const auto [status, printed] =
      RunCli(L"\"" + (scratch.path() / "sp ace").wstring() + L"\\\" \"" + scratch.path().wstring() + L"\\h.nes\"",
             scratch.path());
  EXPECT_EQ(status, 0u) << printed;
  EXPECT_NE(printed.find("Compressed NES file " + Utf8(scratch.path() / "sp ace" / "g_k.nes")), std::string::npos)
      << printed;
  EXPECT_NE(printed.find("Compressed NES file " + Utf8(scratch.path() / "h_k.nes")), std::string::npos) << printed;
}

TEST(CliProgramTest, AShortNameIsTheLongOneItStandsFor) {
  const ScratchDir scratch;
  fs::create_directory(scratch.path() / "Long Folder Name");
  const fs::path rom = scratch.path() / "Long Folder Name" / "Long Russian Name.nes";
  testing::WriteFile(rom, testing::MakeRom({.prg_count = 1}));
  wchar_t buffer[MAX_PATH] = {};
  const DWORD n = GetShortPathNameW(rom.c_str(), buffer, MAX_PATH);
  ASSERT_GT(n, 0u);
  ASSERT_LT(n, static_cast<DWORD>(MAX_PATH));
  const std::wstring short_name(buffer, n);
  ASSERT_NE(short_name, rom.wstring()) << "no short names here";
  const fs::path out = scratch.path() / "Long Folder Name" / "Long Russian Name_k.nes";
  // The short name alone: the output is named after the long one.
  {
    const auto [status, printed] = RunCli(L"\"" + short_name + L"\"", scratch.path());
    EXPECT_EQ(status, 0u) << printed;
    EXPECT_EQ(printed.rfind("Compressed NES file " + Utf8(out) + " down to ", 0), 0u) << printed;
    EXPECT_EQ(testing::Listing(scratch.path() / "Long Folder Name"),
              (std::set<std::string>{"Long Russian Name.nes", "Long Russian Name_k.nes"}));
  }
  fs::remove(out);
  // Both spellings in one batch: one input, packed once.
  const auto [status, printed] = RunCli(L"\"" + short_name + L"\" \"" + rom.wstring() + L"\"", scratch.path());
  EXPECT_EQ(status, 1u) << printed;
  EXPECT_NE(printed.find(Utf8(out) + " was already written from " + Utf8(rom) + " in this batch."), std::string::npos)
      << printed;
  EXPECT_EQ(printed.find("Compressed NES file "), printed.rfind("Compressed NES file ")) << printed;
  EXPECT_NE(printed.find("Unable to pack " + Utf8(rom)), std::string::npos) << printed;
}

TEST(CliProgramTest, DeviceNamesAreRefusedForWhatTheyAre) {
  const ScratchDir scratch;
  testing::WriteFile(scratch.path() / "g.nes", testing::MakeRom({.prg_count = 1}));
  const std::wstring rom = L"\"" + (scratch.path() / "g.nes").wstring() + L"\"";
  for (const wchar_t* device : {L"aux", L"CON", L"NUL", L"lpt1", L"C:\\x\\com3.dir"}) {
    const auto [status, printed] = RunCli(std::wstring(L"-o ") + device + L" " + rom, scratch.path());
    EXPECT_EQ(status, 2u) << printed;
    EXPECT_NE(printed.find("needs a folder, and '" + Narrow(device) + "' names the device "), std::string::npos)
        << printed;
  }
  // Named as inputs: never opened (CON would be the console).
  for (const wchar_t* name : {L"CON.nes", L"con .nes", L"sub\\AUX.NES"}) {
    const auto [status, printed] = RunCli(L"\"" + std::wstring(name) + L"\"", scratch.path());
    EXPECT_EQ(status, 1u) << printed;
    EXPECT_EQ(printed.rfind("Cannot read " + Narrow(name) + ": it names the device ", 0), 0u) << printed;
  }
}

TEST(ProgramTest, PacksTheFilesAndFoldersOfItsCommandLine) {
  const ScratchDir scratch;
  const ScratchDir temp;
  const ScopedEnvW temp_env(L"TEMP", temp.path().wstring());
  fs::create_directory(scratch.path() / "sub");
  testing::WriteFile(scratch.path() / "sub" / "one.nes", testing::MakeRom({.prg_count = 1}));
  testing::WriteFile(scratch.path() / "two.nes", testing::MakeRom({.prg_count = 1, .chr_count = 1}));
  const fs::path program = wintest::BinDir() / "quillfold.exe";
  // As Explorer starts a program that files were dropped on: full paths,
  // quoted; and a name relative to the folder it starts in.
  std::wstring line = L"\"" + program.wstring() + L"\" sub \"" + (scratch.path() / "two.nes").wstring() + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info{};
  ASSERT_TRUE(CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                             scratch.path().c_str(), &startup, &info));
  CloseHandle(info.hThread);
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!(fs::exists(scratch.path() / "sub" / "one_k.nes") && fs::exists(scratch.path() / "two_k.nes")) &&
         std::chrono::steady_clock::now() < give_up) {
    Sleep(20);
  }
  EXPECT_TRUE(fs::exists(scratch.path() / "sub" / "one_k.nes"));
  EXPECT_TRUE(fs::exists(scratch.path() / "two_k.nes"));

  struct Search {
    DWORD pid;
    HWND found;
  } search{info.dwProcessId, nullptr};
  struct Finder {
    static BOOL CALLBACK Visit(HWND window, LPARAM context) {
      auto* s = reinterpret_cast<Search*>(context);
      DWORD pid = 0;
      GetWindowThreadProcessId(window, &pid);
      wchar_t klass[64] = {};
      GetClassNameW(window, klass, 64);
      if (pid != s->pid || std::wstring(klass) != L"QuillfoldFrmMain") return TRUE;
      s->found = window;
      return FALSE;
    }
  };
  EnumWindows(&Finder::Visit, reinterpret_cast<LPARAM>(&search));
  ASSERT_NE(search.found, nullptr) << "the window was not found";
  // Both result lines are in its log.
  const HWND log = FindWindowExW(search.found, nullptr, L"EDIT", nullptr);
  const auto logged = [&] { return WindowText(log); };
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (logged().find("two_k.nes") == std::string::npos && std::chrono::steady_clock::now() < until) Sleep(20);
  EXPECT_NE(logged().find("Compressed NES file " + Utf8(scratch.path() / "sub" / "one_k.nes")), std::string::npos)
      << logged();
  EXPECT_NE(logged().find("Compressed NES file " + Utf8(scratch.path() / "two_k.nes")), std::string::npos) << logged();

  PostMessageW(search.found, WM_CLOSE, 0, 0);
  EXPECT_EQ(WaitForSingleObject(info.hProcess, 30000), WAIT_OBJECT_0);
  DWORD status = 1;
  GetExitCodeProcess(info.hProcess, &status);
  CloseHandle(info.hProcess);
  EXPECT_EQ(status, 0u);
  EXPECT_TRUE(fs::is_empty(temp.path())) << "the work folder was left behind";
}

}  // namespace
}  // namespace quillfold
