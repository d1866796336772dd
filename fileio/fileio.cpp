#include "fileio/fileio.h"

#include <atomic>
#include <cerrno>
#include <initializer_list>
#include <optional>
#include <random>
#include <system_error>
#include <utility>

#ifdef _WIN32
#include <windows.h>
// windows.h names its own ReplaceFile(A/W) by a macro; ours is meant here.
#undef ReplaceFile
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace quillfold::fileio {
namespace fs = std::filesystem;

fs::path PathFromUtf8(const std::string& utf8) { return fs::path(std::u8string(utf8.begin(), utf8.end())); }

std::string Utf8Text(const fs::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

namespace {

StepObserver& Observer() {
  static StepObserver observer;
  return observer;
}

void Step(const std::string& step, const fs::path& path) {
  if (Observer()) Observer()(step, path);
}

// Hops through symbolic links before giving up, as the kernel does.
constexpr int kMostLinks = 40;

void SetError(std::string* error, const std::string& why) {
  if (error != nullptr) *error = why;
}

std::string ErrnoReason(int code) { return std::generic_category().message(code); }

// Where a write to `path` lands: `path` itself, or the file a chain of
// symbolic links starting there leads to (which need not exist yet).
std::optional<fs::path> FollowLinks(fs::path path, std::string* error) {
  for (int hop = 0; hop < kMostLinks; ++hop) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(path, ec))) return path;
    const fs::path to = fs::read_symlink(path, ec);
    if (ec) {
      SetError(error, ec.message());
      return std::nullopt;
    }
    path = to.is_absolute() ? to : path.parent_path() / to;
  }
  SetError(error, ErrnoReason(ELOOP));
  return std::nullopt;
}

std::string DefaultSuffix() {
  static std::atomic<unsigned> counter{0};
  thread_local std::mt19937_64 random{std::random_device{}()};
  return ".part-" + std::to_string(random() % 1000000007u) + "-" + std::to_string(counter++);
}

// A name beside `path` that no other pack, thread or process is using.
fs::path PartialName(const fs::path& path, const PartialNaming& naming) {
  const std::string suffix = naming.suffix ? naming.suffix() : DefaultSuffix();
  // A file name holds at most 255 units: shorten the target's name so that
  // the partial name fits whenever the target's does.
  constexpr std::size_t kLongestName = 255;
  auto name = path.filename().native();
  if (name.size() + suffix.size() > kLongestName) name.resize(kLongestName - suffix.size());
  fs::path partial = path.parent_path() / name;
  partial += suffix;
  return partial;
}

using Parts = std::initializer_list<const Bytes*>;

#ifdef _WIN32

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
  for (const Bytes* part : parts) {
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

bool ReplaceRegular(const fs::path& target, Parts parts, const PartialNaming& naming, std::string* error) {
  fs::path partial;
  HANDLE file = INVALID_HANDLE_VALUE;
  for (int attempt = 0; attempt < 16 && file == INVALID_HANDLE_VALUE; ++attempt) {
    partial = PartialName(target, naming);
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

#else

// Closes a descriptor when it goes out of scope.
struct Descriptor {
  int fd = -1;
  Descriptor() = default;
  explicit Descriptor(int d) : fd(d) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
  // Closes now, reporting what close says (a write-back can fail here).
  bool Close(std::string* error) {
    const int result = ::close(fd);
    fd = -1;
    if (result == 0) return true;
    SetError(error, ErrnoReason(errno));
    return false;
  }
};

bool WriteParts(int fd, Parts parts, std::string* error) {
  for (const Bytes* part : parts) {
    const std::uint8_t* at = part->data();
    std::size_t left = part->size();
    while (left > 0) {
      const ssize_t n = ::write(fd, at, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        SetError(error, ErrnoReason(errno));
        return false;
      }
      at += n;
      left -= static_cast<std::size_t>(n);
    }
  }
  return true;
}

// fsync, where the file system offers it; EINVAL means it does not for
// this kind of file (a pipe, a terminal, some file systems' folders).
bool Sync(int fd, std::string* error, const char* step = nullptr, const fs::path& path = {}) {
  if (::fsync(fd) == 0) {
    if (step != nullptr) Step(step, path);
    return true;
  }
  if (errno == EINVAL || errno == ENOTSUP) return true;
  SetError(error, ErrnoReason(errno));
  return false;
}

bool WriteInPlace(const fs::path& path, Parts parts, std::string* error) {
  Descriptor file(::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC));
  if (file.fd < 0) {
    SetError(error, ErrnoReason(errno));
    return false;
  }
  return WriteParts(file.fd, parts, error) && Sync(file.fd, error) && file.Close(error);
}

bool ReplaceRegular(const fs::path& target, Parts parts, const PartialNaming& naming, std::string* error) {
  struct stat old {};
  const bool existed = ::stat(target.c_str(), &old) == 0;
  fs::path partial;
  Descriptor file;
  for (int attempt = 0; attempt < 16 && file.fd < 0; ++attempt) {
    partial = PartialName(target, naming);
    // O_EXCL: never a file or link someone else put at that name.
    file.fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (file.fd < 0 && errno != EEXIST) break;
  }
  if (file.fd < 0) {
    SetError(error, ErrnoReason(errno));
    return false;
  }
  bool ok = true;
  // The permission bits only: a new content never inherits set-user-ID and the like.
  if (existed && ::fchmod(file.fd, old.st_mode & 0777) != 0) {
    SetError(error, ErrnoReason(errno));
    ok = false;
  }
  ok = ok && WriteParts(file.fd, parts, error) && Sync(file.fd, error, "sync file", partial);
  ok = file.Close(ok ? error : nullptr) && ok;
  if (ok && ::rename(partial.c_str(), target.c_str()) != 0) {
    SetError(error, ErrnoReason(errno));
    ok = false;
  }
  if (!ok) {
    ::unlink(partial.c_str());
    return false;
  }
  Step("rename", target);
  // The rename is durable only once the folder that holds it is.
  const fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  Descriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd < 0) {
    SetError(error, ErrnoReason(errno));
    return false;
  }
  return Sync(dir.fd, error, "sync folder", folder);
}

#endif

}  // namespace

void ObserveDurableSteps(StepObserver observer) { Observer() = std::move(observer); }

bool ReplaceFile(const std::string& path, const Bytes& head, const Bytes& body, std::string* error,
                 const PartialNaming& naming) {
  const std::optional<fs::path> target = FollowLinks(PathFromUtf8(path), error);
  if (!target) return false;
  std::error_code ec;
  const fs::file_status status = fs::status(*target, ec);
  if (fs::is_directory(status)) {
    SetError(error, ErrnoReason(EISDIR));
    return false;
  }
  if (fs::exists(status) && !fs::is_regular_file(status)) return WriteInPlace(*target, {&head, &body}, error);
  if (naming.before) naming.before(*target);
  return ReplaceRegular(*target, {&head, &body}, naming, error);
}

bool WriteWholeFile(const std::string& path, const Bytes& data, std::string* error) {
  const fs::path native = PathFromUtf8(path);
#ifdef _WIN32
  const HANDLE file =
      CreateFileW(native.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    SetError(error, Win32Reason(GetLastError()));
    return false;
  }
  const bool ok = WriteParts(file, {&data}, error);
  CloseHandle(file);
  return ok;
#else
  Descriptor file(::open(native.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (file.fd < 0) {
    SetError(error, ErrnoReason(errno));
    return false;
  }
  return WriteParts(file.fd, {&data}, error) && file.Close(error);
#endif
}

}  // namespace quillfold::fileio
