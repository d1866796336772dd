// fileio on POSIX systems: writing files through the system's own calls.
#include "fileio/backend.h"

#include <cerrno>
#include <cstdint>

#include "fileio/fileio.h"

#include <fcntl.h>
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
    std::error_code ignored;
    const fs::file_status status = it->status(ignored);  // through symbolic links
    const FolderEntry::Kind kind = fs::is_directory(status)      ? FolderEntry::Kind::kFolder
                                   : fs::is_regular_file(status) ? FolderEntry::Kind::kFile
                                                                 : FolderEntry::Kind::kOther;
    entries.push_back({it->path(), kind});
  }
  return !error;
}

bool WriteInPlace(const fs::path& path, Parts parts, std::string* error) {
  Descriptor file(::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC));
  if (file.fd < 0) {
    SetError(error, ErrnoReason(errno));
    return false;
  }
  return WriteParts(file.fd, parts, error) && Sync(file.fd, error) && file.Close(error);
}

bool ReplaceRegular(const fs::path& target, Parts parts, const std::function<fs::path()>& partial_name,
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

bool WriteNew(const fs::path& native, const std::vector<std::uint8_t>& data, std::string* error) {
  Descriptor file(::open(native.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (file.fd < 0) {
    SetError(error, ErrnoReason(errno));
    return false;
  }
  return WriteParts(file.fd, {&data}, error) && file.Close(error);
}

}  // namespace quillfold::fileio::detail
