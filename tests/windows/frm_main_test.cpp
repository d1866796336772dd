// The real frmMain window: its controls as laid out, files dropped the way
// the shell drops them (WM_DROPFILES with a wide DROPFILES block) on the
// window, the label and the log all start the same batch, the log box shows
// the activity log, the trim box changes how the next 256 KB PRG ROM is
// packed, and closing during a batch ends the compressor.
#include <windows.h>
#include <shlobj.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "engine/ines.h"
#include "tests/support/support.h"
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

class FrmMainTest : public ::testing::Test {
 protected:
  void SetUp() override { Open(wintest::ApackExe()); }

  void Open(const std::string& apack) {
    form_.reset();
    win32ui::FrmMainOptions options;
    options.runner.apack = apack;
    options.quit_on_close = false;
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
  for (const Placement& p : {Placement{"Label1", form_->Label1(), 0, 0, 4605, 0, false},
                             Placement{"txtLog", form_->txtLog(), 120, 240, 4455, 2895, false},
                             Placement{"chkTrim", form_->chkTrim(), 0, 3240, 2535, 255, true}}) {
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
  EXPECT_FALSE(style & WS_BORDER);
  EXPECT_FALSE(ex_style & WS_EX_CLIENTEDGE);
  for (const HWND target : {form_->frmMain(), form_->Label1(), form_->txtLog()}) {
    EXPECT_TRUE(GetWindowLongPtrW(target, GWL_EXSTYLE) & WS_EX_ACCEPTFILES);
  }
  EXPECT_FALSE(GetWindowLongPtrW(form_->chkTrim(), GWL_EXSTYLE) & WS_EX_ACCEPTFILES);
}

TEST_F(FrmMainTest, TheLogSitsOnButtonFaceAndIgnoresTyping) {
  const HDC dc = CreateCompatibleDC(nullptr);
  const LRESULT brush = SendMessageW(form_->frmMain(), WM_CTLCOLORSTATIC, reinterpret_cast<WPARAM>(dc),
                                     reinterpret_cast<LPARAM>(form_->txtLog()));
  EXPECT_EQ(reinterpret_cast<HBRUSH>(brush), GetSysColorBrush(COLOR_BTNFACE));
  EXPECT_EQ(GetBkColor(dc), GetSysColor(COLOR_BTNFACE));
  DeleteDC(dc);

  form_->TextOut("first line");
  SetFocus(form_->txtLog());
  SendMessageW(form_->txtLog(), WM_CHAR, L'x', 0);
  SendMessageW(form_->txtLog(), WM_KEYDOWN, VK_BACK, 0);
  SendMessageW(form_->txtLog(), WM_CHAR, L'\b', 0);
  EXPECT_EQ(Log(), "first line\r\n");
}

TEST_F(FrmMainTest, TextOutAppendsLinesAndPutsTheCaretAtTheEnd) {
  // Far past the edit control's default limit of 32767 characters.
  const std::string line(199, 'z');
  for (int i = 0; i < 400; ++i) form_->TextOut(line);
  form_->TextOut("\xd0\x93\xd0\xbe\xd1\x82\xd0\xbe\xd0\xb2\xd0\xbe");  // Cyrillic "Готово"
  std::string expected;
  for (int i = 0; i < 400; ++i) expected += line + "\r\n";
  expected += "\xd0\x93\xd0\xbe\xd1\x82\xd0\xbe\xd0\xb2\xd0\xbe\r\n";
  // Compared as a whole, without printing tens of kilobytes when they differ.
  const std::string shown = Log();
  EXPECT_EQ(shown.size(), expected.size());
  EXPECT_TRUE(shown == expected) << shown.substr(shown.size() > 200 ? shown.size() - 200 : 0);
  EXPECT_TRUE(form_->log().text() == expected);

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
                       std::to_string(packed2.size()) + " bytes.\r\n");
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
                       " bytes.\r\n");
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
                       std::to_string(fs::file_size(Packed(rom))) + " bytes.\r\n");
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

  const std::vector<std::string>& lines = form_->log().lines();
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
  const std::vector<std::string>& lines = form_->log().lines();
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
  EXPECT_EQ(form_->log().lines(), std::vector<std::string>{"Unable to pack " + Utf8(first)});
  EXPECT_FALSE(fs::exists(Packed(first)));
  EXPECT_FALSE(fs::exists(Packed(second)));
  // The compressor has ended: its work directory goes with the window.
  form_.reset();
  EXPECT_TRUE(fs::is_empty(temp.path()));
}

}  // namespace
}  // namespace quillfold
