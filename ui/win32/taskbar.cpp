/*
 * Draws batch progress on the taskbar button through a COM interface that Show and Clear fetch on
 * first use and keep until ButtonCreated drops it.
 */
#include "ui/win32/taskbar.h"

#include <objbase.h>
#include <shobjidl.h>

namespace quillfold::win32ui {

TaskbarProgress::~TaskbarProgress() {
  // The interface goes before COM is shut down, as it must not be used afterwards.
  if (taskbar_ != nullptr) taskbar_->Release();
  if (com_) CoUninitialize();
}

void TaskbarProgress::ButtonCreated() {
  if (taskbar_ != nullptr) taskbar_->Release();
  taskbar_ = nullptr;
  tried_ = false;
}

ITaskbarList3* TaskbarProgress::Taskbar() {
  if (taskbar_ != nullptr || tried_) return taskbar_;
  // Set before the attempt, so a failure is not retried on each Show until ButtonCreated resets
  // it.
  tried_ = true;
  if (!com_) {
    const HRESULT started = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    // S_FALSE: already started on this thread; it is ended once more all the same.
    com_ = SUCCEEDED(started);
    // COM already runs here in another mode: go on, but com_ stays false so the destructor won't
    // end it.
    if (!com_ && started != RPC_E_CHANGED_MODE) return nullptr;
  }
  ITaskbarList3* made = nullptr;
  if (FAILED(CoCreateInstance(CLSID_TaskbarList, nullptr, CLSCTX_INPROC_SERVER, IID_ITaskbarList3,
                              reinterpret_cast<void**>(&made))) ||
      made == nullptr) {
    return nullptr;
  }
  if (FAILED(made->HrInit())) {
    made->Release();
    return nullptr;
  }
  taskbar_ = made;
  return taskbar_;
}

void TaskbarProgress::Show(HWND window, ULONGLONG done, ULONGLONG total) {
  shown_ = {done, total};
  ITaskbarList3* taskbar = Taskbar();
  // A zero total becomes 1, so 0 of 0 is sent as 0 of 1.
  taken_ = taskbar != nullptr && SUCCEEDED(taskbar->SetProgressState(window, TBPF_NORMAL)) &&
           SUCCEEDED(taskbar->SetProgressValue(window, done, total > 0 ? total : 1));
}

void TaskbarProgress::Clear(HWND window) {
  shown_ = {0, 0};
  ITaskbarList3* taskbar = Taskbar();
  taken_ = taskbar != nullptr && SUCCEEDED(taskbar->SetProgressState(window, TBPF_NOPROGRESS));
}

}  // namespace quillfold::win32ui
