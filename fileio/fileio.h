// Paths held as UTF-8 text, and whole-file writes that either complete or
// leave the file as it was. Depends on nothing but the standard library and
// the operating system, so every other part of the program can use it.
#pragma once

#include <atomic>
#include <chrono>
#include <compare>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace quillfold::fileio {

using Bytes = std::vector<std::uint8_t>;

// A path object for UTF-8 text (so that Windows gets the wide-character name
// rather than one read in the local code page).
std::filesystem::path PathFromUtf8(const std::string& utf8);

// The UTF-8 text of a path.
std::string Utf8Text(const std::filesystem::path& path);

// `path` in the form the system's file calls take at any length: on Windows
// an absolute path past the old limit of 260 characters (folders: 248) as an
// extended one ("\\?\C:\..." or "\\?\UNC\server\...", "." and ".."
// resolved as Windows would); any other path, and every path elsewhere, as it
// is. For opening a file only: std::filesystem's path arithmetic and queries
// want the plain form.
std::filesystem::path LongPath(const std::filesystem::path& path);

// One entry of a folder: its path (the folder's, as given, and its name) and
// what it is, symbolic links followed.
struct FolderEntry {
  enum class Kind { kFolder, kFile, kOther };
  std::filesystem::path path;
  Kind kind = Kind::kOther;  // kOther: neither, or nothing (a dangling link)
  bool link = false;         // a symbolic link (or other reparse point): `kind` is what it leads to
  // Why the name the folder lists cannot be a file name on this system
  // (NameNotAllowed); empty for any name it can hold. `path` then holds the
  // name as one part all the same, never read as a drive or folders.
  std::string not_allowed;
};

// Why `name`, as a folder lists it, cannot be a file name on this system:
// on Windows one that holds a character no Windows file name may (a control
// character or one of <>:"/\|?*), which a share served by another system
// may list ("c:evil.nes" would otherwise be read as a path on drive C:), or
// is that of a device (DeviceName); empty for any other name, and for every
// name elsewhere.
std::string NameNotAllowed(const std::filesystem::path& name);

// The entries of `folder`, "." and ".." left out, at any length of path.
// False, with `error` set, when the folder cannot be read.
bool ListFolder(const std::filesystem::path& folder, std::vector<FolderEntry>& entries, std::error_code& error);

// Makes `head` followed by `body` the content of `path`, durably:
// - a regular file (or none yet) is replaced by a new file written beside it,
//   flushed to the disk, then renamed over it, and the folder is flushed after;
//   `path` holds either its old content or all of the new one, and it keeps
//   its read, write and execute permission bits;
// - a symbolic link is followed and the file it leads to is replaced (or made);
// - an existing device, FIFO or other file that is not regular is written in
//   place, never replaced by a regular file.
// False on failure, with `error` set to the system's reason ("No space left on
// device") and no file left behind.
//
// The new file is named after the file it replaces (cut to fit the 255-unit
// limit of a name) followed by `naming.suffix()`, by default ".part-" and a
// number no other thread or process is using; a program that tags its partial
// files so that a later run can remove those a killed run left sets its own,
// and `naming.before` is then called with the file about to be replaced.
struct PartialNaming {
  std::function<std::string()> suffix;
  std::function<void(const std::filesystem::path& target)> before;
};
// A write in place (a FIFO, a device) never blocks for good: the file is
// opened without waiting for a reader (a FIFO nobody reads fails at once with
// "No such device or address"), and the write gives up when `cancel` becomes
// true or, with a `stall` above 0, when the file has taken nothing for that
// long. (POSIX; on Windows such files are written as they are.)
struct InPlaceLimits {
  const std::atomic<bool>* cancel = nullptr;
  std::chrono::milliseconds stall{0};
};
bool ReplaceFile(const std::string& path, const Bytes& head, const Bytes& body, std::string* error,
                 const PartialNaming& naming = {}, const InPlaceLimits& limits = {});

// ReplaceFile with the default naming and limits, but a regular file's new
// content is not flushed to the disk (neither the new file nor its folder;
// no durable step is reported): while the system runs, `path` holds its old content or all of `data`, but
// a crash may leave it empty or without the new content. For a file whose
// loss only means writing it again, where the flushes would cost a short
// program a good part of its time.
bool ReplaceFileUnflushed(const std::string& path, const Bytes& data, std::string* error);

// A file as the system knows it, whatever path leads to it: the device it is
// on and its number there (on Windows, the volume's serial number and the
// file's index). Two paths lead to one file (a hard or symbolic link, another
// spelling of a folder) exactly when their identities are equal.
struct FileId {
  std::uint64_t device = 0;
  std::uint64_t number = 0;
  auto operator<=>(const FileId&) const = default;
};

// The identity of the file or folder `path` leads to, links followed; nullopt
// when there is none or it cannot be told (no such file, no permission).
std::optional<FileId> IdentityOf(const std::string& path);

// The device Windows opens for a file or folder named `name`: CON, PRN, AUX,
// NUL, COM1-COM9 and LPT1-LPT9, in any case, with any extension and spaces
// before it ("con .nes", "LPT1.NES"), reach the device, not a file of that
// name. The device's name in capitals ("CON"); empty for any other name, and
// for every name elsewhere.
std::string DeviceName(const std::filesystem::path& name);

// The device (DeviceName) the first such part of `path` names; empty when
// no part does.
std::string DeviceInPath(const std::string& path);

// `path` (absolute, UTF-8) with each short 8.3 name of a file or folder that
// exists ("LONG~RU5.NES") written as its long name, on Windows
// (GetLongPathNameW); `path` as it is when there is no such name or it
// cannot be told, and everywhere else.
std::string LongNames(const std::string& path);

// The reason given for a file another program holds open in a way that keeps
// it from being read or replaced (a sharing violation on Windows).
inline constexpr const char* kInUse = "it is in use by another program";

// True when another program holds the existing file `path` open so that it
// cannot be read (`replace` false) or replaced (`replace` true): on Windows,
// opening it for a read or a rename fails with a sharing violation.
// Always false elsewhere, where opening a file keeps nobody else out.
bool InUseByAnotherProgram(const std::string& path, bool replace);

// Creates `path`, or empties it, and writes `data`; for work files, which need
// no durability. False on failure, with `error` set to the system's reason.
bool WriteWholeFile(const std::string& path, const Bytes& data, std::string* error = nullptr);

// Sees each step that makes a replacement durable once it has succeeded, with
// the path it concerns: "sync file" (the new file), then "rename" and "sync
// folder" on POSIX, "rename write-through" on Windows. For tests; set it while
// no write runs. Empty: nothing is told.
using StepObserver = std::function<void(const std::string& step, const std::filesystem::path& path)>;
void ObserveDurableSteps(StepObserver observer);

}  // namespace quillfold::fileio
