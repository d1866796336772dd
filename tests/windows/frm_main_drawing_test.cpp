// What the Win32 window puts on the screen, compared with what its controls
// draw of themselves: after the window is sized, maximized and restored, idle
// and during a batch, each control shows all of itself (the check box its
// caption), the log's text stays clear of its scroll bar, and a view at the
// end of the log stays at the end.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <utility>
#include <cstring>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/support.h"
#include "tests/windows/win_support.h"
#include "ui/win32/frm_main.h"

namespace quillfold::drawing_test {

namespace fs = std::filesystem;
using testing::ScratchDir;
using win32ui::FrmMain;
using wintest::ScopedEnvW;

void PumpUntilIdle() {
  MSG message;
  while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
}

// The pixels of `control`'s client area, row by row, as 0x00RRGGBB.
struct Picture {
  int width = 0;
  int height = 0;
  std::vector<std::uint32_t> pixels;
  std::uint32_t at(int x, int y) const { return pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)]; }
};

Picture Capture(HWND control, bool on_screen) {
  RECT client;
  GetClientRect(control, &client);
  Picture picture;
  picture.width = client.right;
  picture.height = client.bottom;
  picture.pixels.resize(static_cast<std::size_t>(picture.width) * static_cast<std::size_t>(picture.height));
  const HDC screen = GetDC(control);
  const HDC memory = CreateCompatibleDC(screen);
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(info.bmiHeader);
  info.bmiHeader.biWidth = picture.width;
  info.bmiHeader.biHeight = -picture.height;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  const HBITMAP bitmap = CreateDIBSection(memory, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  const HGDIOBJ old = SelectObject(memory, bitmap);
  if (on_screen) {
    BitBlt(memory, 0, 0, picture.width, picture.height, screen, 0, 0, SRCCOPY);
  } else {
    PrintWindow(control, memory, PW_CLIENTONLY);
  }
  GdiFlush();
  std::memcpy(picture.pixels.data(), bits, picture.pixels.size() * 4);
  SelectObject(memory, old);
  DeleteObject(bitmap);
  DeleteDC(memory);
  ReleaseDC(control, screen);
  for (auto& p : picture.pixels) p &= 0xFFFFFF;
  return picture;
}

bool Dark(std::uint32_t pixel) {
  return ((pixel >> 16) & 0xFF) + ((pixel >> 8) & 0xFF) + (pixel & 0xFF) < 3 * 96;
}

// The dark (text) pixels of `picture` right of column `from`.
int DarkPixels(const Picture& picture, int from = 0) {
  int count = 0;
  for (int y = 0; y < picture.height; ++y) {
    for (int x = from; x < picture.width; ++x) count += Dark(picture.at(x, y)) ? 1 : 0;
  }
  return count;
}

// Where the screen differs from what the control draws of itself: "" when
// nowhere, else the count and the first such pixel.
std::string Differences(const Picture& screen, const Picture& own) {
  if (screen.width != own.width || screen.height != own.height) return "the pictures differ in size";
  int count = 0;
  int first_x = -1;
  int first_y = -1;
  for (int y = 0; y < screen.height; ++y) {
    for (int x = 0; x < screen.width; ++x) {
      if (screen.at(x, y) == own.at(x, y)) continue;
      if (count++ == 0) {
        first_x = x;
        first_y = y;
      }
    }
  }
  if (count == 0) return "";
  return std::to_string(count) + " pixels of " + std::to_string(screen.width) + "x" + std::to_string(screen.height) +
         " differ, the first at " + std::to_string(first_x) + "," + std::to_string(first_y);
}

class DrawingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    win32ui::FrmMainOptions options;
    options.packer.apack = wintest::ApackExe();
    options.quit_on_close = false;
    options.jobs = 1;
    std::string error;
    form_ = FrmMain::Create(GetModuleHandleW(nullptr), std::move(options), &error);
    ASSERT_NE(form_, nullptr) << error;
    form_->Show(SW_SHOWNORMAL);
    PumpUntilIdle();
  }

  // What a user sees of each control, once the window has painted, is what
  // the control draws of itself: nothing blank, nothing stale, nothing of a
  // neighbour. The check box shows its caption; the log's text stays clear
  // of its scroll bar, and its last line is in view.
  void ExpectDrawnWhole(const std::string& when) {
    SCOPED_TRACE(when);
    PumpUntilIdle();
    // The blinking caret is on the screen only half the time.
    HideCaret(form_->txtLog());
    struct Control {
      const char* name;
      HWND window;
    };
    for (const Control& control : {Control{"Label1", form_->Label1()}, Control{"txtLog", form_->txtLog()},
                                   Control{"chkTrim", form_->chkTrim()}}) {
      const Picture screen = Capture(control.window, true);
      const Picture own = Capture(control.window, false);
      EXPECT_EQ(Differences(screen, own), "") << control.name;
      EXPECT_GT(DarkPixels(own), 0) << control.name << " draws no text";
    }
    // The caption, right of the box's glyph, is on the screen.
    const Picture trim = Capture(form_->chkTrim(), true);
    EXPECT_GT(DarkPixels(trim, GetSystemMetrics(SM_CXMENUCHECK) + 2), 100) << "the check box's caption is not drawn";
    ShowCaret(form_->txtLog());

    const HWND box = form_->txtLog();
    RECT client;
    GetClientRect(box, &client);
    RECT format;
    SendMessageW(box, EM_GETRECT, 0, reinterpret_cast<LPARAM>(&format));
    EXPECT_LE(format.right, client.right) << "the log's text runs under its scroll bar";
    const HDC dc = GetDC(box);
    const HGDIOBJ old = SelectObject(dc, reinterpret_cast<HGDIOBJ>(SendMessageW(box, WM_GETFONT, 0, 0)));
    std::wstring text(static_cast<std::size_t>(GetWindowTextLengthW(box)) + 1, L'\0');
    text.resize(static_cast<std::size_t>(GetWindowTextW(box, text.data(), static_cast<int>(text.size()))));
    const LRESULT lines = SendMessageW(box, EM_GETLINECOUNT, 0, 0);
    int last_bottom = 0;
    for (LRESULT line = 0; line < lines; ++line) {
      const LRESULT start = SendMessageW(box, EM_LINEINDEX, static_cast<WPARAM>(line), 0);
      const LRESULT length = SendMessageW(box, EM_LINELENGTH, static_cast<WPARAM>(start), 0);
      if (length == 0) continue;
      const LRESULT last = SendMessageW(box, EM_POSFROMCHAR, static_cast<WPARAM>(start + length - 1), 0);
      SIZE glyph{};
      GetTextExtentPoint32W(dc, text.c_str() + start + length - 1, 1, &glyph);
      const int right = static_cast<short>(LOWORD(last)) + glyph.cx;
      EXPECT_LE(right, format.right) << "line " << line << " runs past the text's edge";
      last_bottom = static_cast<short>(HIWORD(last)) + glyph.cy;
    }
    SelectObject(dc, old);
    ReleaseDC(box, dc);
    EXPECT_GT(last_bottom, 0) << "the last line is above the view";
    EXPECT_LE(last_bottom, client.bottom) << "the last line is below the view";
  }

  void SizeClient(int width, int height) {
    const HWND form = form_->frmMain();
    RECT frame = {0, 0, width, height};
    AdjustWindowRectEx(&frame, static_cast<DWORD>(GetWindowLongPtrW(form, GWL_STYLE)), FALSE,
                       static_cast<DWORD>(GetWindowLongPtrW(form, GWL_EXSTYLE)));
    SetWindowPos(form, nullptr, 0, 0, frame.right - frame.left, frame.bottom - frame.top,
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  }

  static void CALLBACK Fire(HWND, UINT, UINT_PTR, DWORD) {
    if (current_tick_ != nullptr) (*current_tick_)();
  }
  static inline const std::function<void()>* current_tick_ = nullptr;

  std::unique_ptr<FrmMain> form_;
};

TEST_F(DrawingTest, EveryControlIsDrawnWholeAtEverySizeAndTheEndOfTheLogStaysInView) {
  // Lines longer than the box is wide, some of them one long word.
  for (int i = 0; i < 40; ++i) {
    form_->batch().Log(i % 2 == 0 ? "Compressed NES file C:\\Users\\someone\\Downloads\\roms\\game number " +
                                        std::to_string(i) + "_k.nes down to 26966 bytes."
                                  : "Compressed NES file Z:\\tmp\\qf-3oHQbC\\Homebrew_games\\nes15-1.0.0_nes15-NTSC_" +
                                        std::to_string(i) + "_k.nes down to 26966 bytes.");
  }
  form_->batch().Log("20 packed, 20 refused, 800000 bytes before, 539320 bytes after.");
  RECT opened;
  GetClientRect(form_->frmMain(), &opened);
  ExpectDrawnWhole("as opened");
  SizeClient(700, 500);
  ExpectDrawnWhole("sized to 700x500");
  ShowWindow(form_->frmMain(), SW_MAXIMIZE);
  ExpectDrawnWhole("maximized");
  ShowWindow(form_->frmMain(), SW_RESTORE);
  ExpectDrawnWhole("restored");
  SizeClient(opened.right, opened.bottom);
  ExpectDrawnWhole("shrunk back to its opening size");
  SizeClient(opened.right + 37, opened.bottom + 11);
  ExpectDrawnWhole("sized by a few pixels");
  ShowWindow(form_->frmMain(), SW_MINIMIZE);
  ShowWindow(form_->frmMain(), SW_RESTORE);
  ExpectDrawnWhole("minimized and restored");
}

TEST_F(DrawingTest, EveryControlIsDrawnWholeWhenSizedDuringABatch) {
  const ScratchDir roms;
  const ScopedEnvW slow(L"QF_WIDE_APACK", L"sleep:30");
  form_.reset();
  win32ui::FrmMainOptions options;
  options.packer.apack = wintest::WideApackExe();
  options.quit_on_close = false;
  options.jobs = 2;
  std::string error;
  form_ = FrmMain::Create(GetModuleHandleW(nullptr), std::move(options), &error);
  ASSERT_NE(form_, nullptr) << error;
  form_->Show(SW_SHOWNORMAL);
  std::vector<fs::path> files;
  for (int i = 0; i < 24; ++i) {
    files.push_back(roms.path() / ("a ROM with a name long enough to wrap, number " + std::to_string(i) + ".nes"));
    testing::WriteFile(files.back(), testing::MakeRom({.prg_count = 1}));
  }
  std::vector<std::string> names;
  for (const fs::path& file : files) names.push_back(wintest::Utf8(file));
  form_->OpenFiles(names);

  // Each step once the batch has logged a few more lines, from inside its wait.
  RECT opened;
  GetClientRect(form_->frmMain(), &opened);
  const std::vector<std::pair<const char*, std::function<void()>>> steps = {
      {"sized to 700x500 during the batch", [&] { SizeClient(700, 500); }},
      {"maximized during the batch", [&] { ShowWindow(form_->frmMain(), SW_MAXIMIZE); }},
      {"restored during the batch", [&] { ShowWindow(form_->frmMain(), SW_RESTORE); }},
      {"shrunk back during the batch", [&] { SizeClient(opened.right, opened.bottom); }},
  };
  std::size_t next = 0;
  bool inside = false;
  const std::function<void()> tick = [&] {
    if (inside || next >= steps.size() || !form_->batch().running()) return;
    if (form_->batch().lines().size() < 4 * (next + 1)) return;
    inside = true;
    steps[next].second();
    ExpectDrawnWhole(steps[next].first);
    ++next;
    inside = false;
  };
  current_tick_ = &tick;
  const UINT_PTR timer = SetTimer(nullptr, 0, 5, &DrawingTest::Fire);
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while ((form_->batch().running() || form_->batch().lines().size() < files.size()) &&
         std::chrono::steady_clock::now() < give_up) {
    PumpUntilIdle();
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 5, QS_ALLINPUT);
  }
  KillTimer(nullptr, timer);
  current_tick_ = nullptr;
  EXPECT_EQ(next, steps.size()) << "the batch ended before every step";
  ASSERT_EQ(form_->batch().lines().size(), files.size());
  ExpectDrawnWhole("after the batch");
}

}  // namespace quillfold::drawing_test
