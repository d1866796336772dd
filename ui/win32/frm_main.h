// frmMain, the Win32 window: a label, the log box and the trim check box.
// Files dropped on the window, the label or the log, or named on the
// program's command line, go to the engine's batch driver; the log box shows
// the activity log.
//
//   std::string why;
//   auto form = quillfold::win32ui::FrmMain::Create(instance, {}, &why);
//   form->Show(SW_SHOWDEFAULT);
//   form->OpenFiles(quillfold::win32ui::CommandLineFiles(GetCommandLineW()));
//   return quillfold::win32ui::RunMessageLoop(form->frmMain());
#pragma once

#include <windows.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ui/win32/form_batch.h"
#include "ui/win32/taskbar.h"

namespace quillfold::win32ui {

struct FrmMainOptions {
  // The compressor and the temporary directory (empty: found as usual).
  // The window installs its own service_events and cancel.
  PackerOptions packer;
  // Post WM_QUIT when the window is destroyed, ending RunMessageLoop.
  bool quit_on_close = true;
  // The font of the controls, from which the window lays itself out; unset:
  // the system's message font.
  std::optional<LOGFONTW> font;
  // Packs at once: 0 for one on each core, 1 for one after another.
  int jobs = 0;
};

class FrmMain {
 public:
  // Creates the window hidden, with its controls, an empty log and the trim
  // box unchecked. Null, with `error` set, when Windows refuses.
  static std::unique_ptr<FrmMain> Create(HINSTANCE instance, FrmMainOptions options,
                                         std::string* error);
  ~FrmMain();
  FrmMain(const FrmMain&) = delete;
  FrmMain& operator=(const FrmMain&) = delete;

  void Show(int show_command);

  // Null once the window has been destroyed.
  HWND frmMain() const { return form_; }
  HWND Label1() const { return label_; }
  HWND txtLog() const { return log_box_; }
  HWND chkTrim() const { return trim_box_; }

  // The drop handlers. Each takes the drop's HDROP and releases it.
  void Form_OLEDragDrop(HDROP Data);
  void Label1_OLEDragDrop(HDROP Data);
  void txtLog_OLEDragDrop(HDROP Data);

  // Packs `files` as if they had been dropped, once the message loop runs.
  void OpenFiles(std::vector<std::string> files);

  // The log, the runner and the batch behind the window. Its Log(msg) is
  // TextOut: the log box shows each message as a new line, and follows the
  // end while the user has nothing selected and the view is at the end.
  FormBatch& batch() { return *batch_; }
  const FormBatch& batch() const { return *batch_; }
  const TaskbarProgress& taskbar() const { return taskbar_; }

 private:
  explicit FrmMain(FrmMainOptions options);
  bool CreateControls(HINSTANCE instance, std::string* error);
  void Measure();
  void LayOut();
  // Whether the log box shows its last line (or has no more lines than fit).
  bool LogViewAtEnd() const;
  void ScrollLogToEnd();
  void DropFiles(const std::vector<std::string>& files);
  // The caption ("Quillfold r5 — done/total") and the taskbar button follow
  // a running batch; at its end they come back and the box gains its summary.
  void ShowProgress(const BatchProgress& progress);
  void EndOfBatch();
  void AppendToLogBox(const std::string& msg);
  void FlushLogBox();
  void ServiceEventsBetweenFiles();
  void PumpMessages();
  void OnClose();
  void EndSession();
  LRESULT HandleMessage(UINT message, WPARAM wparam, LPARAM lparam);

  static LRESULT CALLBACK WindowProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
  static LRESULT CALLBACK ControlProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam,
                                      UINT_PTR id, DWORD_PTR self);

  // The layout the controls' font asks for, in pixels: the window's opening
  // (and smallest) client size, the check box's size, and the distances the
  // controls keep as the window is sized.
  struct Layout {
    SIZE client{};
    SIZE trim{};
    int left = 0;  // the one left margin of all three controls
    int right_margin = 0;  // of the label and the log
    int log_min_top = 0;
    int label_to_log = 0;
    int log_to_trim = 0;
    int trim_to_bottom = 0;
  };

  bool quit_on_close_;
  UINT taskbar_button_created_;
  TaskbarProgress taskbar_;
  Layout layout_;
  std::optional<LOGFONTW> font_choice_;
  HWND form_ = nullptr;
  HWND label_ = nullptr;
  HWND log_box_ = nullptr;
  HWND trim_box_ = nullptr;
  HWND last_focus_ = nullptr;
  HFONT font_ = nullptr;
  bool close_requested_ = false;
  // UTF-16 units in the log box: only the window writes to it.
  std::size_t log_length_ = 0;
  // Lines logged during a batch and not yet in the box, and when they go.
  std::wstring pending_lines_;
  std::chrono::steady_clock::time_point last_flushed_{};
  std::chrono::steady_clock::duration flush_interval_{};
  std::chrono::steady_clock::time_point last_serviced_{};
  // When the caption last showed the count, and the total it showed.
  std::chrono::steady_clock::time_point progress_shown_{};
  std::size_t shown_total_ = 0;
  std::vector<std::vector<std::string>> opened_;

  std::unique_ptr<FormBatch> batch_;
};

// The paths an HDROP carries, UTF-8, in the order the drop lists them.
std::vector<std::string> DroppedFiles(HDROP Data);

// The files named on a command line (the program's own name, the first word,
// left out), as full UTF-8 paths: a relative name is taken from the current
// folder, which the batch later leaves for the program's own.
std::vector<std::string> CommandLineFiles(const wchar_t* command_line);

// Runs the thread's message loop until WM_QUIT; returns its exit code. Keys
// for `form` (Tab between its controls, Space on the check box) go through
// IsDialogMessage.
int RunMessageLoop(HWND form = nullptr);

}  // namespace quillfold::win32ui
