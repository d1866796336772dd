// Helpers of the fault tests: running quillfold-cli as a child with its own
// environment, the packed ROMs the test compressor's copy mode must give,
// folder listings, and tmpfs mounts for disk faults.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tests/support/support.h"

namespace quillfold::faults {

namespace fs = std::filesystem;
using testing::Bytes;

// The built programs.
std::string CliPath();
std::string FaultApackPath();  // see fault_apack.cpp
std::string RealApackPath();   // empty when the build has no apack

// A ROM of a batch: its path, its packed ROM's path, its bytes, and what
// stands at the output path before the run.
struct BatchFile {
  std::string in;
  std::string out;
  Bytes rom;
  Bytes earlier;
};

// One run of a program as a child process. Environment entries override this
// process's; an entry with no value removes the variable.
struct Child {
  std::string program = CliPath();
  std::vector<std::string> args;
  std::map<std::string, std::optional<std::string>> env;
  std::string cwd;     // empty: this process's
  fs::path out_file;   // standard output goes here (and standard error to out_file + ".err")
  fs::path err_file;   // when not empty, standard error goes here instead
  int out_fd = -1;     // when not negative, this descriptor becomes standard output instead
  bool new_group = false;  // leads a process group of its own (its pid is the group's id)
};

// Starts `child`; its pid, or -1.
pid_t Start(const Child& child);

// Waits for `pid`: its exit status, or 128 + the signal that ended it.
int Wait(pid_t pid);

struct Finished {
  int status = -1;
  std::string out;  // standard output
  std::string err;  // standard error
  std::vector<std::string> lines;  // standard output split at line ends
};

// Runs `child` to its end and collects what it printed.
Finished RunToEnd(const Child& child);

// The content of `path`, or nullopt when there is no such file.
std::optional<Bytes> ReadIfThere(const fs::path& path);

// Empty when the file at `path` holds exactly `want`, else a short account of
// how it differs (missing, its size, the first differing offset).
std::string Differs(const fs::path& path, const Bytes& want);

// The names directly inside `dir`.
using testing::Listing;

// Every file in `dir` and its subfolders, with its content.
std::map<fs::path, Bytes> Snapshot(const fs::path& dir);

// The packed ROM the packer writes for `rom` when the compressor is the test
// compressor in copy mode (AP32, or APRG for 16 banks without trimming).
Bytes CopyModePacked(const Bytes& rom, bool trim = false);

// Why `packed` is not a complete packed ROM of `rom` (empty when it is one):
// checks the tag, the header bytes taken from `rom`, the CHR length or the
// bank table, and that each stream, through `depack`, gives back its block.
// `depack` returns nullopt for a stream it cannot read.
using Depacker = std::optional<Bytes> (*)(const Bytes& stream);
std::string PackedRomProblem(const Bytes& packed, const Bytes& rom, bool trim, Depacker depack);

// The test compressor's copy mode undone.
std::optional<Bytes> UndoCopyMode(const Bytes& stream);

// Depacks `stream` with the real compressor's `apack -d`.
std::optional<Bytes> DepackWithApack(const Bytes& stream);

// A tmpfs mounted on a folder for the life of the object (root only).
class Tmpfs {
 public:
  // Mounts a tmpfs of `size` bytes on `dir` (made if missing). nullopt, with
  // `why` set, when this process may not mount.
  static std::optional<Tmpfs> Mount(const fs::path& dir, std::int64_t size, std::string* why);
  Tmpfs(Tmpfs&& other) noexcept;
  Tmpfs& operator=(Tmpfs&&) = delete;
  ~Tmpfs();

  // Makes the mount read-only. False, with `why` set, on failure.
  bool RemountReadOnly(std::string* why);
  // Fills the file system so that only about `left` bytes stay free. False on failure.
  bool FillLeaving(std::int64_t left, std::string* why);

  const fs::path& dir() const { return dir_; }

 private:
  explicit Tmpfs(fs::path dir) : dir_(std::move(dir)) {}
  fs::path dir_;
};

// True when this process runs as root.
bool IsRoot();

// Process `pid` as the runner names it in its folders and partial files:
// "<pid>-<start time in clock ticks since boot>-<pid namespace inode>"; empty
// when it is not running.
std::string ProcessTag(pid_t pid);

// The number of threads process `pid` has, 0 when it cannot be told.
int ThreadsOf(pid_t pid);

// Waits until `done` is true, checking every 10 ms for at most `limit`;
// returns its last answer.
bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit);

}  // namespace quillfold::faults
