#include "ui/win32/frm_main.h"

#include <commctrl.h>
#include <shellapi.h>

#include <algorithm>
#include <utility>

#include "platform/command_line.h"
#include "platform/utf16.h"
#include "ui/form_texts.h"
#include "ui/win32/running_window.h"

namespace quillfold::win32ui {

using utf16::Narrow;
using utf16::Widen;

namespace {

constexpr wchar_t kClassName[] = L"QuillfoldFrmMain";

// Positions and sizes in twips (1/1440 inch): 15 twips are one pixel at 96
// DPI. They are the smallest the window takes; a larger font makes the label,
// the check box and with them the window grow (see LayOut).
constexpr int kTwipsPerInch = 1440;
struct TwipsRect {
  int left, top, width, height;
};
constexpr int kClientWidth = 4605;
constexpr int kClientHeight = 3540;
// The label, the log and the check box share one left margin; the label
// spans what the log spans.
constexpr TwipsRect kTxtLog = {120, 240, 4455, 2895};
constexpr TwipsRect kLabel1 = {kTxtLog.left, 0, kTxtLog.width, 195};
constexpr TwipsRect kChkTrim = {kTxtLog.left, 3240, 2535, 255};
// The gaps between the controls and around them.
constexpr int kLabelToLog = kTxtLog.top - kLabel1.height;
constexpr int kLogToTrim = kChkTrim.top - (kTxtLog.top + kTxtLog.height);
constexpr int kTrimToBottom = kClientHeight - (kChkTrim.top + kChkTrim.height);
constexpr int kLogRightMargin = kClientWidth - (kTxtLog.left + kTxtLog.width);
static_assert(kLabelToLog >= 0 && kLogToTrim >= 0 && kTrimToBottom >= 0 && kLogRightMargin >= 0);

enum ControlId : UINT_PTR { kLabel1Id = 1, kTxtLogId = 2, kChkTrimId = 3 };

// Sent to the form to pack the files OpenFiles was given.
constexpr UINT kOpenFilesMessage = WM_APP + 1;

// How often a batch lets the window handle its messages between files.
constexpr auto kServiceInterval = std::chrono::milliseconds(15);
// How often the caption and the taskbar follow a running batch's count.
constexpr auto kProgressInterval = std::chrono::milliseconds(100);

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

std::wstring WindowTextOf(HWND window) {
  std::wstring text(static_cast<std::size_t>(GetWindowTextLengthW(window)) + 1, L'\0');
  text.resize(static_cast<std::size_t>(GetWindowTextW(window, text.data(), static_cast<int>(text.size()))));
  return text;
}

// The extent of `text` in `window`'s font: wrapped at `wrap_width` pixels
// when that is above 0, on one line otherwise.
SIZE TextExtent(HWND window, const std::wstring& text, int wrap_width) {
  SIZE size{};
  const HDC dc = GetDC(window);
  if (dc == nullptr) return size;
  const HGDIOBJ old = SelectObject(dc, reinterpret_cast<HGDIOBJ>(SendMessageW(window, WM_GETFONT, 0, 0)));
  RECT box = {0, 0, wrap_width, 0};
  const UINT format = DT_CALCRECT | DT_NOPREFIX | (wrap_width > 0 ? DT_WORDBREAK : DT_SINGLELINE);
  DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &box, format);
  SelectObject(dc, old);
  ReleaseDC(window, dc);
  size.cx = box.right - box.left;
  size.cy = box.bottom - box.top;
  return size;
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

std::vector<std::string> CommandLineFiles(const wchar_t* command_line) {
  std::vector<std::string> files;
  if (command_line == nullptr || *command_line == L'\0') return files;
  // A quoted folder ending in a backslash ("E:\") stays that folder.
  const std::vector<std::wstring> words = platform::CommandLineWords(command_line);
  for (std::size_t i = 1; i < words.size(); ++i) {
    if (words[i].empty()) continue;
    const DWORD needed = GetFullPathNameW(words[i].c_str(), 0, nullptr, nullptr);
    std::wstring full(needed, L'\0');
    const DWORD got = needed > 0 ? GetFullPathNameW(words[i].c_str(), needed, full.data(), nullptr) : 0;
    full.resize(got > 0 && got < needed ? got : 0);
    files.push_back(Narrow(full.empty() ? words[i] : full));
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
      taskbar_button_created_(RegisterWindowMessageW(L"TaskbarButtonCreated")),
      font_choice_(options.font),
      batch_(std::make_unique<FormBatch>(
          std::move(options.packer),
          FormBatch::Hooks{
              .show_line =
                  [this](const std::string& msg) {
                    AppendToLogBox(msg);
                    ServiceEventsBetweenFiles();
                  },
              .service_events = [this] { PumpMessages(); },
              .trim =
                  [this] {
                    return trim_box_ != nullptr &&
                           SendMessageW(trim_box_, BM_GETCHECK, 0, 0) == BST_CHECKED;
                  },
              .on_progress = [this](const BatchProgress& progress) { ShowProgress(progress); },
          },
          options.jobs)) {}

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
  // A frame the user can size and maximize; it opens at its layout's size
  // (see Measure), which is also the smallest it takes.
  const DWORD style = WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN;
  RECT frame = {0, 0, ToPixels(kClientWidth, dpi), ToPixels(kClientHeight, dpi)};
  AdjustWindowRectEx(&frame, style, FALSE, WS_EX_CONTROLPARENT);
  form_ = CreateWindowExW(WS_EX_CONTROLPARENT, kClassName, Widen(ui::kFormCaption).c_str(), style,
                          CW_USEDEFAULT, CW_USEDEFAULT, frame.right - frame.left, frame.bottom - frame.top,
                          nullptr, nullptr, instance, this);
  if (form_ == nullptr) return fail("CreateWindowExW");

  if (font_choice_) {
    font_ = CreateFontIndirectW(&*font_choice_);
  } else {
    NONCLIENTMETRICSW metrics{};
    metrics.cbSize = sizeof(metrics);
    if (SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof(metrics), &metrics, 0)) {
      font_ = CreateFontIndirectW(&metrics.lfMessageFont);
    }
  }
  const HGDIOBJ font = font_ != nullptr ? static_cast<HGDIOBJ>(font_) : GetStockObject(DEFAULT_GUI_FONT);

  auto make = [&](const wchar_t* klass, const std::wstring& text, DWORD control_style, const TwipsRect& at,
                  ControlId id, DWORD ex_style = 0) {
    // WS_CLIPSIBLINGS: a control never paints over its neighbour, not even
    // for the moment of a layout in which they overlap.
    const HWND control = CreateWindowExW(ex_style, klass, text.c_str(),
                                         WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS | control_style,
                                         ToPixels(at.left, dpi), ToPixels(at.top, dpi),
                                         ToPixels(at.width, dpi), ToPixels(at.height, dpi), form_,
                                         AsMenu(id), instance, nullptr);
    if (control != nullptr) SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
    return control;
  };
  // SS_NOTIFY makes the label a window of its own for the mouse (and so for
  // drops) instead of letting them fall through to the form.
  label_ = make(L"STATIC", Widen(ui::kLabel1Caption), SS_LEFT | SS_NOPREFIX | SS_NOTIFY, kLabel1, kLabel1Id);
  // The log has the sunken edge of a text box.
  log_box_ = make(L"EDIT", L"",
                  WS_VSCROLL | WS_TABSTOP | ES_MULTILINE | ES_READONLY | ES_AUTOVSCROLL, kTxtLog,
                  kTxtLogId, WS_EX_CLIENTEDGE);
  trim_box_ = make(L"BUTTON", Widen(ui::kChkTrimCaption), WS_TABSTOP | BS_AUTOCHECKBOX, kChkTrim, kChkTrimId);
  if (label_ == nullptr || log_box_ == nullptr || trim_box_ == nullptr) return fail("CreateWindowExW");
  Measure();
  // The window opens at its layout's size; WM_SIZE then places the controls.
  RECT opening = {0, 0, layout_.client.cx, layout_.client.cy};
  AdjustWindowRectEx(&opening, style, FALSE, WS_EX_CONTROLPARENT);
  SetWindowPos(form_, nullptr, 0, 0, opening.right - opening.left, opening.bottom - opening.top,
               SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  LayOut();

  // The log only ever grows: lift the edit control's 32K default limit.
  SendMessageW(log_box_, EM_SETLIMITTEXT, 0, 0);

  DragAcceptFiles(form_, TRUE);
  for (const auto& [control, id] : {std::pair{label_, kLabel1Id}, std::pair{log_box_, kTxtLogId}}) {
    DragAcceptFiles(control, TRUE);
    if (!SetWindowSubclass(control, &FrmMain::ControlProc, id, reinterpret_cast<DWORD_PTR>(this))) {
      return fail("SetWindowSubclass");
    }
  }
  return true;
}

void FrmMain::Measure() {
  // Each control takes at least its place in twips and more when its text
  // needs it in the controls' font: the label its wrapped caption's height,
  // the check box its caption's width and height. What follows moves down,
  // and the window grows to hold it all. This is the size the window opens
  // at and the smallest it takes.
  const int dpi = ScreenDpi();
  const int line_height = static_cast<int>(TextExtent(trim_box_, L"Ag", 0).cy);
  const int caption_width = static_cast<int>(TextExtent(trim_box_, WindowTextOf(trim_box_), 0).cx);
  const int glyph = GetSystemMetrics(SM_CXMENUCHECK);
  Layout& at = layout_;
  at.left = ToPixels(kTxtLog.left, dpi);
  at.trim.cx = std::max(ToPixels(kChkTrim.width, dpi), caption_width + glyph + 4 * GetSystemMetrics(SM_CXEDGE));
  at.trim.cy = std::max(ToPixels(kChkTrim.height, dpi), std::max(line_height, GetSystemMetrics(SM_CYMENUCHECK)) + 4);
  at.client.cx = std::max(ToPixels(kClientWidth, dpi), at.left + static_cast<int>(at.trim.cx));
  at.log_min_top = ToPixels(kTxtLog.top, dpi);
  at.label_to_log = ToPixels(kLabelToLog, dpi);
  const int log_width = ToPixels(kTxtLog.width, dpi) + (at.client.cx - ToPixels(kClientWidth, dpi));
  at.right_margin = at.client.cx - (at.left + log_width);
  const int label_height = static_cast<int>(TextExtent(label_, WindowTextOf(label_), log_width).cy);
  const int log_top = std::max(at.log_min_top, label_height + at.label_to_log);
  const int log_height = ToPixels(kTxtLog.height, dpi);
  const int trim_top = std::max(ToPixels(kChkTrim.top, dpi), log_top + log_height + ToPixels(kLogToTrim, dpi));
  at.client.cy = std::max(ToPixels(kClientHeight, dpi), trim_top + static_cast<int>(at.trim.cy) + ToPixels(kTrimToBottom, dpi));
  // The margins the controls keep to the edges they follow when the window grows.
  at.log_to_trim = trim_top - (log_top + log_height);
  at.trim_to_bottom = at.client.cy - (trim_top + static_cast<int>(at.trim.cy));
}

void FrmMain::LayOut() {
  // The label keeps the top and the check box the bottom left corner; the
  // log takes all the room between them.
  RECT client{};
  GetClientRect(form_, &client);
  const int width = std::max(static_cast<int>(client.right), 1);
  const int height = static_cast<int>(client.bottom);
  const Layout& at = layout_;
  const int inner_width = std::max(0, width - at.left - at.right_margin);
  const int label_height = static_cast<int>(TextExtent(label_, WindowTextOf(label_), inner_width).cy);
  const int log_top = std::max(at.log_min_top, label_height + at.label_to_log);
  const int trim_top = height - at.trim_to_bottom - static_cast<int>(at.trim.cy);
  const int log_height = std::max(0, trim_top - at.log_to_trim - log_top);

  // A view at the end of the log stays at the end when the box gets shorter.
  const bool log_at_end = LogViewAtEnd();
  // All three move at once, and each is drawn whole at its new place:
  // nothing of the old picture is copied along (SWP_NOCOPYBITS), which left
  // parts of a moved control blank or showing its neighbour.
  constexpr UINT kPlace = SWP_NOZORDER | SWP_NOACTIVATE | SWP_NOCOPYBITS;
  HDWP moves = BeginDeferWindowPos(3);
  if (moves != nullptr) moves = DeferWindowPos(moves, label_, nullptr, at.left, 0, inner_width, label_height, kPlace);
  if (moves != nullptr) {
    moves = DeferWindowPos(moves, log_box_, nullptr, at.left, log_top, inner_width, log_height, kPlace);
  }
  if (moves != nullptr) {
    moves = DeferWindowPos(moves, trim_box_, nullptr, at.left, trim_top, static_cast<int>(at.trim.cx),
                           static_cast<int>(at.trim.cy), kPlace);
  }
  if (moves == nullptr || !EndDeferWindowPos(moves)) {
    SetWindowPos(label_, nullptr, at.left, 0, inner_width, label_height, kPlace);
    SetWindowPos(log_box_, nullptr, at.left, log_top, inner_width, log_height, kPlace);
    SetWindowPos(trim_box_, nullptr, at.left, trim_top, static_cast<int>(at.trim.cx), static_cast<int>(at.trim.cy),
                 kPlace);
  }
  if (log_at_end) ScrollLogToEnd();
  RedrawWindow(form_, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_FRAME | RDW_ALLCHILDREN);
}

bool FrmMain::LogViewAtEnd() const {
  SCROLLINFO bar{};
  bar.cbSize = sizeof(bar);
  bar.fMask = SIF_ALL;
  return !GetScrollInfo(log_box_, SB_VERT, &bar) || bar.nPos + std::max(static_cast<int>(bar.nPage), 1) > bar.nMax;
}

void FrmMain::ScrollLogToEnd() {
  // The box stops at its last line: as many lines down as it has is enough.
  const LRESULT lines = SendMessageW(log_box_, EM_GETLINECOUNT, 0, 0);
  SendMessageW(log_box_, EM_LINESCROLL, 0, lines);
}

void FrmMain::Show(int show_command) {
  if (form_ == nullptr) return;
  ShowWindow(form_, show_command);
  UpdateWindow(form_);
}

void FrmMain::OpenFiles(std::vector<std::string> files) {
  if (form_ == nullptr || files.empty()) return;
  opened_.push_back(std::move(files));
  PostMessageW(form_, kOpenFilesMessage, 0, 0);
}

void FrmMain::Form_OLEDragDrop(HDROP Data) {
  const std::vector<std::string> files = DroppedFiles(Data);
  DragFinish(Data);
  DropFiles(files);
}

void FrmMain::Label1_OLEDragDrop(HDROP Data) { Form_OLEDragDrop(Data); }

void FrmMain::txtLog_OLEDragDrop(HDROP Data) { Form_OLEDragDrop(Data); }

void FrmMain::DropFiles(const std::vector<std::string>& files) {
  // During a batch this only queues the files and returns at once.
  if (batch_->running()) {
    batch_->Drop(files);
    return;
  }
  // This thread hands each file to the packs' threads and takes their
  // results: while it waits for the processor, the packs wait for it. On a
  // busy machine it is ahead of the processes that keep the processor busy,
  // for the little work it does (the packs' threads and compressors are not).
  const int priority = GetThreadPriority(GetCurrentThread());
  SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_ABOVE_NORMAL);
  batch_->Drop(files);
  SetThreadPriority(GetCurrentThread(), priority);
  if (!batch_->running()) EndOfBatch();
  if (!batch_->running()) FlushLogBox();
  if (close_requested_ && !batch_->running() && form_ != nullptr) DestroyWindow(form_);
}

void FrmMain::ShowProgress(const BatchProgress& progress) {
  if (form_ == nullptr || !batch_->running()) return;
  // The caption is drawn again, and the taskbar (another process) told, on
  // each change: a few times a second is what the eye follows, not twice
  // for every file. A count that grew is shown at once.
  const auto now = std::chrono::steady_clock::now();
  if (progress.total == shown_total_ && now - progress_shown_ < kProgressInterval) return;
  progress_shown_ = now;
  shown_total_ = progress.total;
  SetWindowTextW(form_, Widen(ui::ProgressCaption(progress.done, progress.total)).c_str());
  taskbar_.Show(form_, progress.done, progress.total);
}

void FrmMain::EndOfBatch() {
  progress_shown_ = {};
  shown_total_ = 0;
  if (form_ == nullptr) return;
  SetWindowTextW(form_, Widen(ui::kFormCaption).c_str());
  taskbar_.Clear(form_);
  // The box (not the activity log, which holds the batch's own lines) ends
  // with the counts, in the CLI's words.
  if (batch_->progress().total > 0) AppendToLogBox(batch_->Summary());
}

void FrmMain::AppendToLogBox(const std::string& msg) {
  if (log_box_ == nullptr) return;
  // An edit control pays for each change in proportion to the text it holds
  // (bench_win32_log times it): during a batch the lines go in together, at
  // most every few milliseconds and seldom enough that the box takes a small
  // part of the time, before the window handles its messages and when the
  // batch ends.
  pending_lines_ += Widen(msg);
  pending_lines_ += L"\r\n";
  if (!batch_->running() || std::chrono::steady_clock::now() - last_flushed_ >= flush_interval_) FlushLogBox();
}

void FrmMain::FlushLogBox() {
  if (log_box_ == nullptr || pending_lines_.empty()) return;
  const auto started = std::chrono::steady_clock::now();
  const std::wstring lines = std::exchange(pending_lines_, {});
  // The view follows the newest line only while the user has nothing
  // selected and looks at the end; otherwise selection and view stay.
  DWORD start = 0;
  DWORD end = 0;
  SendMessageW(log_box_, EM_GETSEL, reinterpret_cast<WPARAM>(&start), reinterpret_cast<LPARAM>(&end));
  const bool follow = start == end && LogViewAtEnd();
  const LRESULT first_visible = SendMessageW(log_box_, EM_GETFIRSTVISIBLELINE, 0, 0);

  // The text is never read back: the window knows its length.
  const auto length = static_cast<WPARAM>(log_length_);
  SendMessageW(log_box_, EM_SETSEL, length, static_cast<LPARAM>(length));
  SendMessageW(log_box_, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(lines.c_str()));
  log_length_ += lines.size();
  if (follow) {
    const auto new_length = static_cast<WPARAM>(log_length_);
    SendMessageW(log_box_, EM_SETSEL, new_length, static_cast<LPARAM>(new_length));
    SendMessageW(log_box_, EM_SCROLLCARET, 0, 0);
  } else {
    SendMessageW(log_box_, EM_SETSEL, start, static_cast<LPARAM>(end));
    const LRESULT now_visible = SendMessageW(log_box_, EM_GETFIRSTVISIBLELINE, 0, 0);
    if (now_visible != first_visible) {
      SendMessageW(log_box_, EM_LINESCROLL, 0, static_cast<LPARAM>(first_visible - now_visible));
    }
  }
  last_flushed_ = std::chrono::steady_clock::now();
  flush_interval_ = std::max<std::chrono::steady_clock::duration>(kServiceInterval, 2 * (last_flushed_ - started));
}

void FrmMain::ServiceEventsBetweenFiles() {
  // Every file ends in a line of the log: a batch of files that need no
  // compressor (refusals, say) still lets the window repaint, take a drop or
  // a close, every few milliseconds.
  if (!batch_->running()) return;
  if (std::chrono::steady_clock::now() - last_serviced_ < kServiceInterval) return;
  PumpMessages();
}

void FrmMain::PumpMessages() {
  // What the window paints now includes the newest lines.
  if (std::chrono::steady_clock::now() - last_flushed_ >= flush_interval_) FlushLogBox();
  last_serviced_ = std::chrono::steady_clock::now();
  MSG message;
  while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
    if (message.message == WM_QUIT) {
      // Leave it for the outer loop, and stop the compressor so we get there.
      PostQuitMessage(static_cast<int>(message.wParam));
      batch_->Cancel();
      return;
    }
    if (form_ != nullptr && IsDialogMessageW(form_, &message)) continue;
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
}

void FrmMain::OnClose() {
  if (batch_->running()) {
    // Closed from inside a batch's wait: stop the compressor and the batch,
    // and destroy the window once the batch has returned.
    close_requested_ = true;
    batch_->Cancel();
    return;
  }
  DestroyWindow(form_);
}

void FrmMain::EndSession() {
  // Windows may end the process as soon as this message has been answered,
  // without unwinding a batch that is waiting for its compressor: end the
  // compressor and remove the work folder now, as closing would.
  batch_->Cancel();
  batch_->EndCompressors();
  batch_->RemoveWorkFolders();
}

LRESULT FrmMain::HandleMessage(UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_DROPFILES:
      Form_OLEDragDrop(reinterpret_cast<HDROP>(wparam));
      return 0;
    case kOpenFilesMessage: {
      if (opened_.empty()) return 0;
      const std::vector<std::string> files = std::move(opened_.front());
      opened_.erase(opened_.begin());
      DropFiles(files);
      return 0;
    }
    case WM_COPYDATA: {
      // Files from a second start of the program (see running_window.h),
      // queued as a drop is. A window that is closing takes none: that start
      // then opens a window of its own.
      const auto* data = reinterpret_cast<const COPYDATASTRUCT*>(lparam);
      if (data == nullptr || data->dwData != kFilesCopyData || close_requested_ || batch_->cancelled()) return FALSE;
      OpenFiles(FilesOfCopyData(*data));
      if (IsIconic(form_)) ShowWindow(form_, SW_RESTORE);
      return TRUE;
    }
    case WM_CTLCOLORSTATIC: {
      // The label and the check box sit on the button-face colour; the log
      // box (a read-only edit asks with this message too) has a text box's
      // background.
      const HDC dc = reinterpret_cast<HDC>(wparam);
      const int background = reinterpret_cast<HWND>(lparam) == log_box_ ? COLOR_WINDOW : COLOR_BTNFACE;
      SetTextColor(dc, GetSysColor(COLOR_WINDOWTEXT));
      SetBkColor(dc, GetSysColor(background));
      return reinterpret_cast<LRESULT>(GetSysColorBrush(background));
    }
    case WM_SIZE:
      if (wparam != SIZE_MINIMIZED && log_box_ != nullptr) LayOut();
      return 0;
    case WM_GETMINMAXINFO: {
      // Never smaller than it opens.
      if (layout_.client.cx > 0) {
        RECT frame = {0, 0, layout_.client.cx, layout_.client.cy};
        AdjustWindowRectEx(&frame, static_cast<DWORD>(GetWindowLongPtrW(form_, GWL_STYLE)), FALSE,
                           static_cast<DWORD>(GetWindowLongPtrW(form_, GWL_EXSTYLE)));
        auto* limits = reinterpret_cast<MINMAXINFO*>(lparam);
        limits->ptMinTrackSize = POINT{frame.right - frame.left, frame.bottom - frame.top};
      }
      return 0;
    }
    case WM_ACTIVATE:
      // Keyboard focus comes back to the control that had it.
      if (LOWORD(wparam) == WA_INACTIVE) {
        const HWND focus = GetFocus();
        if (focus != nullptr && IsChild(form_, focus)) last_focus_ = focus;
      }
      return DefWindowProcW(form_, message, wparam, lparam);
    case WM_SETFOCUS:
      SetFocus(last_focus_ != nullptr && IsWindow(last_focus_) ? last_focus_ : log_box_);
      return 0;
    case WM_QUERYENDSESSION:
      return TRUE;
    case WM_ENDSESSION:
      if (wparam != FALSE) EndSession();
      return 0;
    case WM_CLOSE:
      OnClose();
      return 0;
    case WM_DESTROY:
      label_ = log_box_ = trim_box_ = last_focus_ = nullptr;
      if (quit_on_close_) PostQuitMessage(0);
      return 0;
    case WM_NCDESTROY: {
      const HWND form = form_;
      form_ = nullptr;
      SetWindowLongPtrW(form, GWLP_USERDATA, 0);
      return DefWindowProcW(form, message, wparam, lparam);
    }
    default:
      if (message == taskbar_button_created_ && message != 0) taskbar_.ButtonCreated();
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

LRESULT CALLBACK FrmMain::ControlProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam,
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
    case WM_KEYDOWN:
    case WM_KEYUP:
    case WM_CHAR:
      // A multi-line edit in a dialog-like window takes Escape as a request to
      // close its parent (it posts WM_CLOSE) and Enter as a press of the
      // default button. The read-only log has no use for either, and a key
      // must never end the window or its batch.
      if (id == kTxtLogId && (wparam == VK_ESCAPE || wparam == VK_RETURN || wparam == L'\n')) return 0;
      break;
    case WM_GETDLGCODE:
      if (id == kTxtLogId) {
        // The read-only log has no use for Tab, so Tab and Shift+Tab move the
        // focus on, as they do past a read-only text box elsewhere; and
        // coming to it by Tab leaves the user's selection as it was.
        LRESULT code = DefSubclassProc(hwnd, message, wparam, lparam);
        code &= ~static_cast<LRESULT>(DLGC_HASSETSEL | DLGC_WANTTAB);
        const auto* key = reinterpret_cast<const MSG*>(lparam);
        if (key != nullptr && key->wParam == VK_TAB &&
            (key->message == WM_KEYDOWN || key->message == WM_CHAR)) {
          code &= ~static_cast<LRESULT>(DLGC_WANTALLKEYS | DLGC_WANTMESSAGE);
        }
        return code;
      }
      break;
    case WM_NCDESTROY:
      RemoveWindowSubclass(hwnd, &FrmMain::ControlProc, id);
      break;
    default:
      break;
  }
  return DefSubclassProc(hwnd, message, wparam, lparam);
}

}  // namespace quillfold::win32ui
