// fileio on Windows: writing files through the system's own calls.
#include "fileio/backend.h"

#include <algorithm>

#include "fileio/fileio.h"

#include <windows.h>

namespace quillfold::fileio::detail {
namespace fs = std::filesystem;

namespace {

std::string Win32Reason(DWORD code) {
  wchar_t* text = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
      0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::wstring wide = n > 0 && text != nullptr ? std::wstring(text, n) : std::wstring();
  if (text != nullptr) LocalFree(text);
  while (!wide.empty() && (wide.back() == L'\n' || wide.back() == L'\r' || wide.back() == L'.')) wide.pop_back();
  if (wide.empty()) return "error " + std::to_string(code);
  return Utf8Text(fs::path(wide));
}

bool WriteParts(HANDLE file, Parts parts, std::string* error) {
  for (const std::vector<std::uint8_t>* part : parts) {
    std::size_t done = 0;
    while (done < part->size()) {
      const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(part->size() - done, 1u << 30));
      DWORD written = 0;
      if (!WriteFile(file, part->data() + done, chunk, &written, nullptr) || written == 0) {
        SetError(error, Win32Reason(GetLastError()));
        return false;
      }
      done += written;
    }
  }
  return true;
}

}  // namespace

bool WriteInPlace(const fs::path& path, Parts parts, std::string* error) {
  const HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    SetError(error, Win32Reason(GetLastError()));
    return false;
  }
  const bool ok = WriteParts(file, parts, error);
  CloseHandle(file);
  return ok;
}

bool ReplaceRegular(const fs::path& target, Parts parts, const std::function<fs::path()>& partial_name,
                    std::string* error) {
  fs::path partial;
  HANDLE file = INVALID_HANDLE_VALUE;
  for (int attempt = 0; attempt < 16 && file == INVALID_HANDLE_VALUE; ++attempt) {
    partial = partial_name();
    file = CreateFileW(partial.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) break;
  }
  if (file == INVALID_HANDLE_VALUE) {
    SetError(error, Win32Reason(GetLastError()));
    return false;
  }
  bool ok = WriteParts(file, parts, error);
  if (ok && !FlushFileBuffers(file)) {
    SetError(error, Win32Reason(GetLastError()));
    ok = false;
  }
  CloseHandle(file);
  if (ok) Step("sync file", partial);
  // Write-through: the rename is on the disk when the call returns.
  if (ok && !MoveFileExW(partial.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    SetError(error, Win32Reason(GetLastError()));
    ok = false;
  }
  if (ok) Step("rename write-through", target);
  if (!ok) DeleteFileW(partial.c_str());
  return ok;
}

bool WriteNew(const fs::path& native, const std::vector<std::uint8_t>& data, std::string* error) {
  const HANDLE file =
      CreateFileW(native.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    SetError(error, Win32Reason(GetLastError()));
    return false;
  }
  const bool ok = WriteParts(file, {&data}, error);
  CloseHandle(file);
  return ok;
}

}  // namespace quillfold::fileio::detail
