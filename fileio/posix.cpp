// fileio on POSIX systems: writing files through the system's own calls.
#include "fileio/backend.h"

#include "fileio/fileio.h"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>

#include "fileio/fileio.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quillfold::fileio::detail {
namespace fs = std::filesystem;

namespace {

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
  for (const std::vector<std::uint8_t>* part : parts) {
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

}  // namespace

fs::path Extended(const fs::path& path) { return path; }

bool List(const fs::path& folder, std::vector<FolderEntry>& entries, std::error_code& error) {
  for (fs::directory_iterator it(folder, error); !error && it != fs::directory_iterator(); it.increment(error)) {
    // The type the listing gave is taken where there is one, so a plain file
    // or folder costs no call of its own; a link is looked through.
    std::error_code ignored;
    const FolderEntry::Kind kind = it->is_directory(ignored)      ? FolderEntry::Kind::kFolder
                                   : it->is_regular_file(ignored) ? FolderEntry::Kind::kFile
                                                                  : FolderEntry::Kind::kOther;
    entries.push_back({it->path(), kind, it->is_symlink(ignored)});
  }
  return !error;
}

bool WriteInPlace(const fs::path& path, Parts parts, const InPlaceLimits& limits, std::string* error) {
  // O_NONBLOCK: a FIFO nobody reads fails at once (ENXIO) instead of
  // waiting for a reader, and a full pipe or a slow device makes write
  // return, so that the waits below can give up.
  Descriptor file(::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
  if (file.fd < 0) {
    SetError(error, ErrnoReason(errno));
    return false;
  }
  using Clock = std::chrono::steady_clock;
  constexpr std::chrono::milliseconds kSlice{50};
  for (const std::vector<std::uint8_t>* part : parts) {
    const std::uint8_t* at = part->data();
    std::size_t left = part->size();
    auto progress = Clock::now();
    while (left > 0) {
      const ssize_t n = ::write(file.fd, at, left);
      if (n > 0) {
        at += n;
        left -= static_cast<std::size_t>(n);
        progress = Clock::now();
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        SetError(error, ErrnoReason(errno));
        return false;
      }
      if (limits.cancel != nullptr && limits.cancel->load()) {
        SetError(error, "stopped before it was written");
        return false;
      }
      if (limits.stall.count() > 0 && Clock::now() - progress >= limits.stall) {
        SetError(error, "it took no data for " +
                            std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limits.stall).count()) + " s");
        return false;
      }
      pollfd entry{.fd = file.fd, .events = POLLOUT, .revents = 0};
      (void)::poll(&entry, 1, static_cast<int>(kSlice.count()));
    }
  }
  return Sync(file.fd, error) && file.Close(error);
}

std::optional<FileId> IdentityOf(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return FileId{.device = static_cast<std::uint64_t>(info.st_dev), .number = static_cast<std::uint64_t>(info.st_ino)};
}

bool ReplaceRegular(const fs::path& target, Parts parts, const std::function<fs::path()>& partial_name, bool flush,
                    std::string* error) {
  struct stat old {};
  const bool existed = ::stat(target.c_str(), &old) == 0;
  fs::path partial;
  Descriptor file;
  for (int attempt = 0; attempt < 16 && file.fd < 0; ++attempt) {
    partial = partial_name();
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
  ok = ok && WriteParts(file.fd, parts, error) && (!flush || Sync(file.fd, error, "sync file", partial));
  ok = file.Close(ok ? error : nullptr) && ok;
  if (ok && ::rename(partial.c_str(), target.c_str()) != 0) {
    SetError(error, ErrnoReason(errno));
    ok = false;
  }
  if (!ok) {
    ::unlink(partial.c_str());
    return false;
  }
  if (!flush) return true;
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

bool WriteNew(const fs::path& native, const std::vector<std::uint8_t>& data, std::string* error) {
  Descriptor file(::open(native.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (file.fd < 0) {
    SetError(error, ErrnoReason(errno));
    return false;
  }
  return WriteParts(file.fd, {&data}, error) && file.Close(error);
}

}  // namespace quillfold::fileio::detail

namespace quillfold::fileio {

// Every name a POSIX folder lists is one it can hold: only "/" and NUL are
// barred, and no listing holds them.
std::string NameNotAllowed(const std::filesystem::path& /*name*/) { return {}; }

// Every name here is a file's or folder's.
std::string DeviceName(const std::filesystem::path& /*name*/) { return {}; }
std::string DeviceInPath(const std::string& /*path*/) { return {}; }

// Names here have no second, short form.
std::string LongNames(const std::string& path) { return path; }

// Opening a file here keeps nobody else from reading or replacing it.
bool InUseByAnotherProgram(const std::string& /*path*/, bool /*replace*/) { return false; }

}  // namespace quillfold::fileio
