#include "ui/win32/frm_main.h"

#include <commctrl.h>
#include <shellapi.h>

#include <iterator>
#include <utility>

#include "runner/utf16.h"

namespace quillfold::win32ui {

using utf16::Narrow;
using utf16::Widen;

namespace {

constexpr wchar_t kClassName[] = L"QuillfoldFrmMain";
constexpr wchar_t kCaption[] = L"Quillfold r5";
constexpr wchar_t kLabelCaption[] = L"Drag and drop on NES ROMS!  Max size = 257KB";
constexpr wchar_t kTrimCaption[] = L"Trim PRG to 208k (for DW2)";

// Positions and sizes in twips (1/1440 inch): 15 twips are one pixel at 96 DPI.
constexpr int kTwipsPerInch = 1440;
struct TwipsRect {
  int left, top, width, height;
};
constexpr int kClientWidth = 4605;
constexpr int kClientHeight = 3540;
constexpr TwipsRect kLabel1 = {0, 0, 4605, 195};
constexpr TwipsRect kTxtLog = {120, 240, 4455, 2895};
constexpr TwipsRect kChkTrim = {0, 3240, 2535, 255};
static_assert(kTxtLog.left + kTxtLog.width <= kClientWidth);
static_assert(kChkTrim.top + kChkTrim.height <= kClientHeight);

enum ControlId : UINT_PTR { kLabel1Id = 1, kTxtLogId = 2, kChkTrimId = 3 };

int ScreenDpi() {
  const HDC screen = GetDC(nullptr);
  const int dpi = screen != nullptr ? GetDeviceCaps(screen, LOGPIXELSY) : 96;
  if (screen != nullptr) ReleaseDC(nullptr, screen);
  return dpi > 0 ? dpi : 96;
}

int ToPixels(int twips, int dpi) { return MulDiv(twips, dpi, kTwipsPerInch); }

HMENU AsMenu(ControlId id) { return reinterpret_cast<HMENU>(static_cast<UINT_PTR>(id)); }

bool RegisterFormClass(HINSTANCE instance, WNDPROC window_proc) {
  WNDCLASSEXW klass{};
  if (GetClassInfoExW(instance, kClassName, &klass)) return true;
  klass.cbSize = sizeof(klass);
  klass.lpfnWndProc = window_proc;
  klass.hInstance = instance;
  klass.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
  klass.hIcon = LoadIconW(nullptr, MAKEINTRESOURCEW(32512));      // IDI_APPLICATION
  klass.hbrBackground = GetSysColorBrush(COLOR_BTNFACE);
  klass.lpszClassName = kClassName;
  return RegisterClassExW(&klass) != 0;
}

std::string LastError(const char* what) {
  return std::string(what) + " failed (error " + std::to_string(GetLastError()) + ")";
}

}  // namespace

std::vector<std::string> DroppedFiles(HDROP Data) {
  std::vector<std::string> files;
  const UINT count = DragQueryFileW(Data, 0xFFFFFFFF, nullptr, 0);
  for (UINT i = 0; i < count; ++i) {
    const UINT length = DragQueryFileW(Data, i, nullptr, 0);
    if (length == 0) continue;
    std::wstring name(length + 1, L'\0');
    const UINT got = DragQueryFileW(Data, i, name.data(), length + 1);
    name.resize(got);
    files.push_back(Narrow(name));
  }
  return files;
}

int RunMessageLoop(HWND form) {
  MSG message;
  BOOL got;
  while ((got = GetMessageW(&message, nullptr, 0, 0)) != 0) {
    if (got == -1) return 1;
    if (form != nullptr && IsWindow(form) && IsDialogMessageW(form, &message)) continue;
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  return static_cast<int>(message.wParam);
}

FrmMain::FrmMain(FrmMainOptions options)
    : quit_on_close_(options.quit_on_close),
      log_([this](const std::string& msg) { AppendToLogBox(msg); }),
      runner_([&options, this] {
        runner::RunnerOptions hooked = std::move(options.runner);
        hooked.service_events = [this] { PumpMessages(); };
        hooked.cancel = &cancel_;
        return hooked;
      }()),
      context_{log_, runner_,
               [this] {
                 return trim_box_ != nullptr &&
                        SendMessageW(trim_box_, BM_GETCHECK, 0, 0) == BST_CHECKED;
               },
               {}},
      driver_(context_) {}

FrmMain::~FrmMain() {
  if (form_ != nullptr) {
    quit_on_close_ = false;
    DestroyWindow(form_);
  }
  if (font_ != nullptr) DeleteObject(font_);
}

std::unique_ptr<FrmMain> FrmMain::Create(HINSTANCE instance, FrmMainOptions options,
                                         std::string* error) {
  std::unique_ptr<FrmMain> form(new FrmMain(std::move(options)));
  if (!form->CreateControls(instance, error)) return nullptr;
  return form;
}

bool FrmMain::CreateControls(HINSTANCE instance, std::string* error) {
  auto fail = [&](const char* what) {
    if (error != nullptr) *error = LastError(what);
    return false;
  };
  if (!RegisterFormClass(instance, &FrmMain::WindowProc)) return fail("RegisterClassExW");

  const int dpi = ScreenDpi();
  const DWORD style = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | WS_CLIPCHILDREN;
  RECT frame = {0, 0, ToPixels(kClientWidth, dpi), ToPixels(kClientHeight, dpi)};
  AdjustWindowRectEx(&frame, style, FALSE, 0);
  form_ = CreateWindowExW(WS_EX_CONTROLPARENT, kClassName, kCaption, style, CW_USEDEFAULT, CW_USEDEFAULT,
                          frame.right - frame.left, frame.bottom - frame.top, nullptr, nullptr,
                          instance, this);
  if (form_ == nullptr) return fail("CreateWindowExW");

  NONCLIENTMETRICSW metrics{};
  metrics.cbSize = sizeof(metrics);
  if (SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof(metrics), &metrics, 0)) {
    font_ = CreateFontIndirectW(&metrics.lfMessageFont);
  }
  const HGDIOBJ font = font_ != nullptr ? static_cast<HGDIOBJ>(font_) : GetStockObject(DEFAULT_GUI_FONT);

  auto make = [&](const wchar_t* klass, const wchar_t* text, DWORD control_style, const TwipsRect& at,
                  ControlId id) {
    const HWND control = CreateWindowExW(0, klass, text, WS_CHILD | WS_VISIBLE | control_style,
                                         ToPixels(at.left, dpi), ToPixels(at.top, dpi),
                                         ToPixels(at.width, dpi), ToPixels(at.height, dpi), form_,
                                         AsMenu(id), instance, nullptr);
    if (control != nullptr) SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
    return control;
  };
  // SS_NOTIFY makes the label a window of its own for the mouse (and so for
  // drops) instead of letting them fall through to the form.
  label_ = make(L"STATIC", kLabelCaption, SS_LEFT | SS_NOPREFIX | SS_NOTIFY, kLabel1, kLabel1Id);
  log_box_ = make(L"EDIT", L"",
                  WS_VSCROLL | WS_TABSTOP | ES_MULTILINE | ES_READONLY | ES_AUTOVSCROLL, kTxtLog,
                  kTxtLogId);
  trim_box_ = make(L"BUTTON", kTrimCaption, WS_TABSTOP | BS_AUTOCHECKBOX, kChkTrim, kChkTrimId);
  if (label_ == nullptr || log_box_ == nullptr || trim_box_ == nullptr) return fail("CreateWindowExW");

  // The label keeps its width and takes the height its wrapped text needs.
  if (const HDC dc = GetDC(label_); dc != nullptr) {
    const HGDIOBJ old = SelectObject(dc, font);
    RECT text = {0, 0, ToPixels(kLabel1.width, dpi), 0};
    DrawTextW(dc, kLabelCaption, -1, &text, DT_CALCRECT | DT_WORDBREAK | DT_NOPREFIX);
    SelectObject(dc, old);
    ReleaseDC(label_, dc);
    SetWindowPos(label_, nullptr, 0, 0, ToPixels(kLabel1.width, dpi), text.bottom - text.top,
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  }

  // The check box keeps its width unless its caption needs more in the
  // system's font (the width was made for a smaller one).
  if (const HDC dc = GetDC(trim_box_); dc != nullptr) {
    const HGDIOBJ old = SelectObject(dc, font);
    SIZE caption{};
    GetTextExtentPoint32W(dc, kTrimCaption, static_cast<int>(std::size(kTrimCaption) - 1), &caption);
    SelectObject(dc, old);
    ReleaseDC(trim_box_, dc);
    const int needed = caption.cx + GetSystemMetrics(SM_CXMENUCHECK) + 4 * GetSystemMetrics(SM_CXEDGE);
    if (needed > ToPixels(kChkTrim.width, dpi)) {
      SetWindowPos(trim_box_, nullptr, 0, 0, needed, ToPixels(kChkTrim.height, dpi),
                   SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    }
  }

  // The log only ever grows: lift the edit control's 32K default limit.
  SendMessageW(log_box_, EM_SETLIMITTEXT, 0, 0);

  DragAcceptFiles(form_, TRUE);
  for (const auto& [control, id] : {std::pair{label_, kLabel1Id}, std::pair{log_box_, kTxtLogId}}) {
    DragAcceptFiles(control, TRUE);
    if (!SetWindowSubclass(control, &FrmMain::DropTargetProc, id, reinterpret_cast<DWORD_PTR>(this))) {
      return fail("SetWindowSubclass");
    }
  }
  return true;
}

void FrmMain::Show(int show_command) {
  if (form_ == nullptr) return;
  ShowWindow(form_, show_command);
  UpdateWindow(form_);
}

void FrmMain::Form_OLEDragDrop(HDROP Data) {
  const std::vector<std::string> files = DroppedFiles(Data);
  DragFinish(Data);
  // During a batch this only queues the files and returns at once.
  driver_.Form_OLEDragDrop(files);
  if (close_requested_ && !driver_.running() && form_ != nullptr) DestroyWindow(form_);
}

void FrmMain::Label1_OLEDragDrop(HDROP Data) { Form_OLEDragDrop(Data); }

void FrmMain::txtLog_OLEDragDrop(HDROP Data) { Form_OLEDragDrop(Data); }

void FrmMain::AppendToLogBox(const std::string& msg) {
  if (log_box_ == nullptr) return;
  const std::wstring line = Widen(msg) + L"\r\n";
  const WPARAM end = static_cast<WPARAM>(GetWindowTextLengthW(log_box_));
  SendMessageW(log_box_, EM_SETSEL, end, static_cast<LPARAM>(end));
  SendMessageW(log_box_, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(line.c_str()));
  const WPARAM length = static_cast<WPARAM>(GetWindowTextLengthW(log_box_));
  SendMessageW(log_box_, EM_SETSEL, length, static_cast<LPARAM>(length));
  SendMessageW(log_box_, EM_SCROLLCARET, 0, 0);
}

void FrmMain::PumpMessages() {
  MSG message;
  while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
    if (message.message == WM_QUIT) {
      // Leave it for the outer loop, and stop the compressor so we get there.
      PostQuitMessage(static_cast<int>(message.wParam));
      cancel_.store(true);
      return;
    }
    if (form_ != nullptr && IsDialogMessageW(form_, &message)) continue;
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
}

void FrmMain::OnClose() {
  if (driver_.running()) {
    // Closed from inside a batch's wait: stop the compressor and the batch,
    // and destroy the window once the batch has returned.
    close_requested_ = true;
    cancel_.store(true);
    return;
  }
  DestroyWindow(form_);
}

LRESULT FrmMain::HandleMessage(UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_DROPFILES:
      Form_OLEDragDrop(reinterpret_cast<HDROP>(wparam));
      return 0;
    case WM_CTLCOLORSTATIC: {
      // The label, the check box and the log box (read-only edits ask with
      // this message too) all sit on the button-face colour.
      const HDC dc = reinterpret_cast<HDC>(wparam);
      SetTextColor(dc, GetSysColor(COLOR_WINDOWTEXT));
      SetBkColor(dc, GetSysColor(COLOR_BTNFACE));
      return reinterpret_cast<LRESULT>(GetSysColorBrush(COLOR_BTNFACE));
    }
    case WM_CLOSE:
      OnClose();
      return 0;
    case WM_DESTROY:
      label_ = log_box_ = trim_box_ = nullptr;
      if (quit_on_close_) PostQuitMessage(0);
      return 0;
    case WM_NCDESTROY: {
      const HWND form = form_;
      form_ = nullptr;
      SetWindowLongPtrW(form, GWLP_USERDATA, 0);
      return DefWindowProcW(form, message, wparam, lparam);
    }
    default:
      return DefWindowProcW(form_, message, wparam, lparam);
  }
}

LRESULT CALLBACK FrmMain::WindowProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    auto* creating = reinterpret_cast<FrmMain*>(reinterpret_cast<CREATESTRUCTW*>(lparam)->lpCreateParams);
    creating->form_ = hwnd;
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(creating));
  }
  auto* self = reinterpret_cast<FrmMain*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (self == nullptr) return DefWindowProcW(hwnd, message, wparam, lparam);
  return self->HandleMessage(message, wparam, lparam);
}

LRESULT CALLBACK FrmMain::DropTargetProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam,
                                         UINT_PTR id, DWORD_PTR self) {
  auto* form = reinterpret_cast<FrmMain*>(self);
  switch (message) {
    case WM_DROPFILES:
      if (id == kLabel1Id) {
        form->Label1_OLEDragDrop(reinterpret_cast<HDROP>(wparam));
      } else {
        form->txtLog_OLEDragDrop(reinterpret_cast<HDROP>(wparam));
      }
      return 0;
    case WM_NCDESTROY:
      RemoveWindowSubclass(hwnd, &FrmMain::DropTargetProc, id);
      break;
    default:
      break;
  }
  return DefSubclassProc(hwnd, message, wparam, lparam);
}

}  // namespace quillfold::win32ui
