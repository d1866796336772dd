// frmMain, the Win32 window: a label, the log box and the trim check box.
// Files dropped on the window, the label or the log go to the engine's batch
// driver; the log box shows the activity log.
//
//   std::string why;
//   auto form = quillfold::win32ui::FrmMain::Create(instance, {}, &why);
//   form->Show(SW_SHOWDEFAULT);
//   return quillfold::win32ui::RunMessageLoop();
#pragma once

#include <windows.h>
// <wingdi.h> maps TextOut to the GDI call TextOutA/TextOutW; here it is the
// activity log's TextOut.
#undef TextOut

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "engine/batch.h"
#include "engine/log.h"
#include "engine/pack.h"
#include "runner/runner.h"

namespace quillfold::win32ui {

struct FrmMainOptions {
  // The compressor and the temporary directory (empty: found as usual).
  // The window installs its own service_events and cancel.
  runner::RunnerOptions runner;
  // Post WM_QUIT when the window is destroyed, ending RunMessageLoop.
  bool quit_on_close = true;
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

  // Logs `msg`: the activity log gains it, and txtLog shows it as a new line
  // with the caret at the end and the newest line in view.
  void TextOut(const std::string& msg) { log_.TextOut(msg); }

  const ActivityLog& log() const { return log_; }

 private:
  explicit FrmMain(FrmMainOptions options);
  bool CreateControls(HINSTANCE instance, std::string* error);
  void AppendToLogBox(const std::string& msg);
  void PumpMessages();
  void OnClose();
  LRESULT HandleMessage(UINT message, WPARAM wparam, LPARAM lparam);

  static LRESULT CALLBACK WindowProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
  static LRESULT CALLBACK DropTargetProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam,
                                         UINT_PTR id, DWORD_PTR self);

  bool quit_on_close_;
  HWND form_ = nullptr;
  HWND label_ = nullptr;
  HWND log_box_ = nullptr;
  HWND trim_box_ = nullptr;
  HFONT font_ = nullptr;
  bool close_requested_ = false;

  ActivityLog log_;
  std::atomic<bool> cancel_{false};
  runner::Runner runner_;
  PackContext context_;
  BatchDriver driver_;
};

// The paths an HDROP carries, UTF-8, in the order the drop lists them.
std::vector<std::string> DroppedFiles(HDROP Data);

// Runs the thread's message loop until WM_QUIT; returns its exit code. Keys
// for `form` (Tab between its controls, Space on the check box) go through
// IsDialogMessage.
int RunMessageLoop(HWND form = nullptr);

}  // namespace quillfold::win32ui
