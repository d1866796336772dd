// One window for each user's session: a second start of quillfold.exe
// (Explorer's "Open with" on each of several files, "Send to", a double-click
// on a ROM while the window is open) hands the files it was given to the
// window that runs, where they are queued as a drop is, and ends.
//
// The running window is published in a small shared memory block named for
// the user in the session's namespace; its files reach it as WM_COPYDATA
// (see HandFilesTo). Publishing is one compare-and-swap, so of starts made
// at once exactly one publishes its window and the others hand over to it.
//
//   RunningWindow running;
//   for (;;) {
//     if (running.HandOver(files)) return 0;
//     ...create the form hidden...
//     if (running.Publish(form->frmMain())) break;
//   }
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace quillfold::win32ui {

// The data tag of the WM_COPYDATA that carries files to frmMain: UTF-8 full
// paths, each ended by a NUL.
inline constexpr ULONG_PTR kFilesCopyData = 0x51464631;  // "QFF1"

// The files such a message carries.
std::vector<std::string> FilesOfCopyData(const COPYDATASTRUCT& data);

// Sends `files` to the frmMain window `form` of another start; true when it
// took them (a window that is closing does not).
bool HandFilesTo(HWND form, const std::vector<std::string>& files);

class RunningWindow {
 public:
  // The block for the current user in this session; tests give a name of
  // their own.
  RunningWindow();
  explicit RunningWindow(const std::wstring& name);
  // Withdraws the window this start published, if it is still the one.
  ~RunningWindow();
  RunningWindow(const RunningWindow&) = delete;
  RunningWindow& operator=(const RunningWindow&) = delete;

  // Hands `files` to the published window; false when there is none that
  // takes them (none published, or it has gone or is closing).
  bool HandOver(const std::vector<std::string>& files);
  // Publishes `form` as the running window, unless one that is still there
  // was published in the meantime (then false: hand over to it instead).
  bool Publish(HWND form);

 private:
  HWND Published() const;

  HANDLE mapping_ = nullptr;
  volatile LONG* slot_ = nullptr;
  LONG mine_ = 0;
  // What HandOver found and did not take: replaced by Publish.
  LONG passed_over_ = 0;
};

}  // namespace quillfold::win32ui
