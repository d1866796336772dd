#include "ui/win32/running_window.h"

#include "platform/utf16.h"

namespace quillfold::win32ui {

namespace {

constexpr wchar_t kFormClass[] = L"QuillfoldFrmMain";

// How long a second start waits for the running window to take its files.
constexpr UINT kHandOverTimeoutMs = 30000;

LONG AsSlot(HWND window) { return static_cast<LONG>(reinterpret_cast<LONG_PTR>(window)); }
HWND AsWindow(LONG slot) { return reinterpret_cast<HWND>(static_cast<LONG_PTR>(slot)); }

std::wstring UserName() {
  wchar_t name[257] = {};
  DWORD size = 257;
  if (!GetUserNameW(name, &size)) return L"";
  std::wstring user(name);
  // A backslash would make a folder of the namespace.
  for (wchar_t& c : user) {
    if (c == L'\\') c = L'_';
  }
  return user;
}

bool IsFrmMain(HWND window) {
  if (window == nullptr || !IsWindow(window)) return false;
  wchar_t klass[64] = {};
  return GetClassNameW(window, klass, 64) > 0 && std::wstring(klass) == kFormClass;
}

}  // namespace

std::vector<std::string> FilesOfCopyData(const COPYDATASTRUCT& data) {
  std::vector<std::string> files;
  if (data.dwData != kFilesCopyData || data.lpData == nullptr) return files;
  const auto* bytes = static_cast<const char*>(data.lpData);
  std::string file;
  for (DWORD i = 0; i < data.cbData; ++i) {
    if (bytes[i] != '\0') {
      file += bytes[i];
    } else if (!file.empty()) {
      files.push_back(std::move(file));
      file.clear();
    }
  }
  return files;
}

bool HandFilesTo(HWND form, const std::vector<std::string>& files) {
  std::string payload;
  for (const std::string& file : files) {
    payload += file;
    payload += '\0';
  }
  COPYDATASTRUCT data{};
  data.dwData = kFilesCopyData;
  data.cbData = static_cast<DWORD>(payload.size());
  data.lpData = payload.empty() ? nullptr : payload.data();
  DWORD_PTR taken = FALSE;
  // Sent, not posted: the data lives only for the call, and the answer says
  // whether the window took the files. A window in a batch answers from its
  // wait for the compressor. Not SMTO_ABORTIFHUNG: a window that has not
  // looked at its messages for a few seconds (one just starting on a busy
  // machine) counts as hung, and every start would then open its own.
  if (!SendMessageTimeoutW(form, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data), SMTO_NORMAL,
                           kHandOverTimeoutMs, &taken)) {
    return false;
  }
  return taken == TRUE;
}

RunningWindow::RunningWindow() : RunningWindow(L"Local\\Quillfold.RunningWindow." + UserName()) {}

RunningWindow::RunningWindow(const std::wstring& name) {
  // Zero-filled when it is made: no window published.
  mapping_ = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(LONG), name.c_str());
  if (mapping_ == nullptr) return;
  slot_ = static_cast<volatile LONG*>(MapViewOfFile(mapping_, FILE_MAP_ALL_ACCESS, 0, 0, sizeof(LONG)));
}

RunningWindow::~RunningWindow() {
  if (slot_ != nullptr) {
    if (mine_ != 0) InterlockedCompareExchange(slot_, 0, mine_);
    UnmapViewOfFile(const_cast<LONG*>(slot_));
  }
  if (mapping_ != nullptr) CloseHandle(mapping_);
}

HWND RunningWindow::Published() const { return slot_ != nullptr ? AsWindow(InterlockedCompareExchange(slot_, 0, 0)) : nullptr; }

bool RunningWindow::HandOver(const std::vector<std::string>& files) {
  const HWND form = Published();
  passed_over_ = AsSlot(form);
  return IsFrmMain(form) && HandFilesTo(form, files);
}

bool RunningWindow::Publish(HWND form) {
  // Without the shared block every start keeps its own window, as before.
  if (slot_ == nullptr) return true;
  const LONG found = InterlockedCompareExchange(slot_, AsSlot(form), passed_over_);
  if (found != passed_over_) return false;
  mine_ = AsSlot(form);
  return true;
}

}  // namespace quillfold::win32ui
