// fileio on Windows: writing files through the system's own calls.
#include "fileio/backend.h"

#include <algorithm>
#include <string>
#include <string_view>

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

namespace {

constexpr std::wstring_view kExtended = L"\\\\?\\";
// Folders must stay under 248 characters in the plain form, files under 260.
constexpr std::size_t kPlainLimit = 247;

bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

}  // namespace

fs::path Extended(const fs::path& path) {
  const std::wstring& text = path.native();
  if (text.size() <= kPlainLimit || text.starts_with(kExtended) || text.starts_with(L"\\\\.\\")) return path;
  const bool drive = text.size() >= 3 && ((text[0] >= L'A' && text[0] <= L'Z') || (text[0] >= L'a' && text[0] <= L'z')) &&
                     text[1] == L':' && IsSeparator(text[2]);
  const bool unc = text.size() > 2 && IsSeparator(text[0]) && IsSeparator(text[1]) && !IsSeparator(text[2]);
  if (!drive && !unc) return path;
  // The system takes an extended path as it is: one kind of separator and no
  // "." or "..", which the plain form would have had resolved.
  const std::wstring normal = fs::path(text).lexically_normal().make_preferred().native();
  return fs::path(unc ? L"\\\\?\\UNC\\" + normal.substr(2) : std::wstring(kExtended) + normal);
}

bool List(const fs::path& folder, std::vector<FolderEntry>& entries, std::error_code& error) {
  // The C library's listing (and so std::filesystem's) stops at 260
  // characters; the system's own takes the extended form.
  const std::wstring pattern = Extended(fs::path(folder.native() + (IsSeparator(folder.native().back()) ? L"*" : L"\\*"))).native();
  WIN32_FIND_DATAW found;
  const HANDLE search = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND) return true;  // nothing inside
    error = std::error_code(static_cast<int>(code), std::system_category());
    return false;
  }
  do {
    const std::wstring name = found.cFileName;
    if (name == L"." || name == L"..") continue;
    // Joined as one part: path arithmetic would take "c:evil.nes" for a path
    // on drive C: and "a\\b.nes" for a folder and a file.
    const std::wstring& text = folder.native();
    fs::path path(text + (text.empty() || IsSeparator(text.back()) ? L"" : L"\\") + name);
    FolderEntry::Kind kind =
        (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? FolderEntry::Kind::kFolder : FolderEntry::Kind::kFile;
    if ((found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      // A link: what it leads to, if anything.
      const DWORD target = GetFileAttributesW(Extended(path).c_str());
      kind = target == INVALID_FILE_ATTRIBUTES                ? FolderEntry::Kind::kOther
             : (target & FILE_ATTRIBUTE_DIRECTORY) != 0 ? FolderEntry::Kind::kFolder
                                                          : FolderEntry::Kind::kFile;
    }
    entries.push_back({std::move(path), kind, (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0,
                       NameNotAllowed(fs::path(name))});
  } while (FindNextFileW(search, &found));
  const DWORD code = GetLastError();
  FindClose(search);
  if (code != ERROR_NO_MORE_FILES) {
    error = std::error_code(static_cast<int>(code), std::system_category());
    return false;
  }
  return true;
}

}  // namespace quillfold::fileio::detail

namespace quillfold::fileio {

std::string DeviceName(const fs::path& name) {
  std::wstring base = name.native().substr(0, name.native().find(L'.'));
  while (!base.empty() && base.back() == L' ') base.pop_back();
  if (base.size() != 3 && base.size() != 4) return {};
  std::string upper;
  for (const wchar_t c : base) {
    if (c >= 0x80) return {};
    upper.push_back(static_cast<char>(c >= L'a' && c <= L'z' ? c - L'a' + L'A' : c));
  }
  for (const char* device : {"CON", "PRN", "AUX", "NUL"}) {
    if (upper == device) return upper;
  }
  if (upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) && upper[3] >= '1' &&
      upper[3] <= '9') {
    return upper;
  }
  return {};
}

std::string DeviceInPath(const std::string& path) {
  for (const fs::path& part : PathFromUtf8(path).relative_path()) {
    if (std::string device = DeviceName(part); !device.empty()) return device;
  }
  return {};
}

std::string NameNotAllowed(const fs::path& name) {
  if (const std::string device = DeviceName(name); !device.empty()) {
    return "its name is that of the device " + device + ", which Windows opens in place of a file of that name";
  }
  for (const wchar_t c : name.native()) {
    if (c < 0x20) return "its name holds a control character, which no Windows file name may hold";
    if (std::wstring_view(L"<>:\"/\\|?*").find(c) != std::wstring_view::npos) {
      return "its name holds '" + std::string(1, static_cast<char>(c)) + "', which no Windows file name may hold";
    }
  }
  return {};
}

std::string LongNames(const std::string& path) {
  // Only a name with a tilde can be a short one; any other is left alone.
  if (path.find('~') == std::string::npos) return path;
  const std::wstring given = detail::Extended(PathFromUtf8(path)).native();
  const DWORD needed = GetLongPathNameW(given.c_str(), nullptr, 0);
  if (needed == 0) return path;
  std::wstring long_form(needed, L'\0');
  const DWORD got = GetLongPathNameW(given.c_str(), long_form.data(), needed);
  if (got == 0 || got >= needed) return path;
  long_form.resize(got);
  // Back to the plain form the path was given in.
  if (given != PathFromUtf8(path).native() && long_form.starts_with(L"\\\\?\\")) {
    long_form = long_form.starts_with(L"\\\\?\\UNC\\") ? L"\\" + long_form.substr(7) : long_form.substr(4);
  }
  return Utf8Text(fs::path(long_form));
}

bool InUseByAnotherProgram(const std::string& path, bool replace) {
  // Shared every way ourselves: only another's handle can refuse us.
  const HANDLE file = CreateFileW(detail::Extended(PathFromUtf8(path)).c_str(), replace ? DELETE : GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file != INVALID_HANDLE_VALUE) {
    CloseHandle(file);
    return false;
  }
  const DWORD code = GetLastError();
  return code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION;
}

}  // namespace quillfold::fileio

namespace quillfold::fileio::detail {

bool WriteInPlace(const fs::path& path, Parts parts, const InPlaceLimits& /*limits*/, std::string* error) {
  const HANDLE file = CreateFileW(Extended(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    SetError(error, Win32Reason(GetLastError()));
    return false;
  }
  const bool ok = WriteParts(file, parts, error);
  CloseHandle(file);
  return ok;
}

std::optional<FileId> IdentityOf(const fs::path& path) {
  // Backup semantics: a folder opens too. Links are followed.
  const HANDLE file = CreateFileW(Extended(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  const bool known = GetFileInformationByHandle(file, &info) != 0;
  CloseHandle(file);
  if (!known) return std::nullopt;
  return FileId{.device = info.dwVolumeSerialNumber,
                .number = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

bool ReplaceRegular(const fs::path& target, Parts parts, const std::function<fs::path()>& partial_name, bool flush,
                    std::string* error) {
  fs::path partial;
  HANDLE file = INVALID_HANDLE_VALUE;
  for (int attempt = 0; attempt < 16 && file == INVALID_HANDLE_VALUE; ++attempt) {
    partial = partial_name();
    file = CreateFileW(Extended(partial).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                       nullptr);
    if (file == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) break;
  }
  if (file == INVALID_HANDLE_VALUE) {
    SetError(error, Win32Reason(GetLastError()));
    return false;
  }
  bool ok = WriteParts(file, parts, error);
  if (ok && flush && !FlushFileBuffers(file)) {
    SetError(error, Win32Reason(GetLastError()));
    ok = false;
  }
  CloseHandle(file);
  if (ok && flush) Step("sync file", partial);
  // Write-through: the rename is on the disk when the call returns.
  if (ok && !MoveFileExW(Extended(partial).c_str(), Extended(target).c_str(),
                         MOVEFILE_REPLACE_EXISTING | (flush ? MOVEFILE_WRITE_THROUGH : 0))) {
    const DWORD code = GetLastError();
    // A file another program holds open refuses the rename as a sharing
    // violation or as access denied: say which it is.
    const bool held = (code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION || code == ERROR_ACCESS_DENIED) &&
                      InUseByAnotherProgram(Utf8Text(target), true);
    SetError(error, held ? std::string(kInUse) : Win32Reason(code));
    ok = false;
  }
  if (ok && flush) Step("rename write-through", target);
  if (!ok) DeleteFileW(Extended(partial).c_str());
  return ok;
}

bool WriteNew(const fs::path& native, const std::vector<std::uint8_t>& data, std::string* error) {
  const HANDLE file =
      CreateFileW(Extended(native).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    SetError(error, Win32Reason(GetLastError()));
    return false;
  }
  const bool ok = WriteParts(file, {&data}, error);
  CloseHandle(file);
  return ok;
}

}  // namespace quillfold::fileio::detail
