// The compressor runner: the temporary directory, the private work directory
// with its four work files, the apack command line, and launch-and-wait.
//
//   runner::Runner r({.service_events = [] { app.processEvents(); }});
//   std::string why;
//   auto files = r.work_files(&why);      // creates the private directory once
//   bool ok = r.RunApack(files->prg_source, files->prg_packed);
//
// The platform calls live in posix.cpp / win32.cpp behind platform.h.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/parent_pid.h"
#include "platform/time_limit.h"

namespace quillfold::runner {

// The user's temporary directory, without a trailing separator added:
// TEMP when set and not empty, else TMPDIR, else /tmp (on Windows: %TEMP% as
// ExpandEnvironmentStringsA gives it, else the system's temporary folder).
// A relative value is taken from the folder the program was started in and
// made absolute, so it never reaches the compressor as an option ("-x") or
// as a path the compressor would read from another folder. A value that is
// not a folder (a removed or mistyped one) gives way to the system's
// temporary folder, and TempDirectoryNotice says so.
std::string sTempDirectory();

// One line saying that the temporary folder the environment names is not a
// folder and which one is used instead; empty when it is used as named.
std::string TempDirectoryNotice();

// Folder of the running executable, empty if unknown.
std::string ProgramDirectory();

// The four work files of a pack, all inside one directory.
struct WorkFiles {
  std::string prg_source;  // uncompressed PRG (one bank at a time when banked)
  std::string chr_source;  // uncompressed CHR
  std::string prg_packed;  // what apack wrote for prg_source
  std::string chr_packed;  // what apack wrote for chr_source
};

// The work files directly inside `dir`, joined with the platform's separator.
WorkFiles WorkFilesIn(const std::string& dir);

// The text `apack "source" "packed"`.
std::string ApackCommandLine(const std::string& source, const std::string& packed);

// Splits a command line into words: a double-quoted run is one word (quotes
// removed), other words end at spaces. Returns nullopt for an unbalanced quote.
std::optional<std::vector<std::string>> SplitCommandLine(const std::string& command_line);

// Where the program `apack` is found: in ../libexec/quillfold/ from the
// running executable (an installed layout), then beside it (a build tree, the
// Windows zip), then on PATH. A program beside the executable or on PATH is
// taken only when `apack --version` answers as ours (an `apack` of some other
// package may sit in /usr/bin). Empty when none is found; `why` then says
// where it looked.
std::string FindApack(std::string* why = nullptr);

// How the first line of `apack --version` ends for the apack made with
// quillfold ("apack 0.1.0 (quillfold)").
inline constexpr std::string_view kApackIdentity = " (quillfold)";

// True when `program --version` answers as the apack made with quillfold.
bool AnswersAsOurApack(const std::string& program);

// The environment variable through which a compressor learns the process id
// of the program that started it (our apack ends when that program dies).
inline constexpr const char* kParentPidVariable = parent_pid::kVariable;

// This process as "<pid>-<start time>-<pid namespace>", a name no other
// process ever has. It goes into the names of the work folders and partial
// files a run makes, so that a later run can remove those whose run has
// ended (killed before it could clean up) and never touch a live run's.
const std::string& RunTag();

// True when `tagged` begins with a tag ("<pid>-<start>-<ns>-...") of a process
// that has ended. False for a live process and whenever it cannot be told.
bool IsTagOfEndedRun(std::string_view tagged);

// Removes from `parent` the work folders of runs that have ended: real
// folders of this user only, never a link or another user's folder.
void RemoveLeftoverWorkDirs(const std::string& parent);

// A suffix for a partial file written beside an output: ".part-", this
// run's tag and a number no other thread of the run uses.
std::string PartialFileSuffix();

// Removes the partial files that runs which have ended left in the folder of
// `target`: names that end in one of `outputs` (the endings of the names the
// caller writes there) followed by such a suffix, and nothing else that has
// its shape. Each folder is looked through once per process.
void RemoveEndedRunsPartialFiles(const std::filesystem::path& target, std::span<const std::string_view> outputs);

// Ends at once every compressor that a runner of this process is waiting
// for, and waits a few seconds at most for each to be gone, so that its work
// files can be removed: for an end that cannot wait for the runs to see a
// cancel (the session ends while the window's thread is inside a wait,
// servicing its events). Each of those runs then fails as a killed one; raise
// the cancel flag first and none of them gives a failure line.
void EndRunningCompressors();

struct RunnerOptions {
  // Parent of the private work directory; empty means sTempDirectory().
  std::string temp_dir;
  // The program run for the name `apack`; empty means FindApack().
  std::string apack;
  // Called over and over while a compressor runs, and at least once in every
  // run however soon the compressor ends (a window pumps its events here, so
  // that a drop made during any pack is taken).
  std::function<void()> service_events;
  // When it becomes true, a running compressor is ended and ShellandWait returns.
  const std::atomic<bool>* cancel = nullptr;
  // Longest time spent blocked on the child between two calls of service_events.
  std::chrono::milliseconds poll_interval{5};
  // Longest run of the compressor RunApack allows; 0 for none.
  std::chrono::seconds time_limit = platform::kDefaultTimeLimit;
};

// One per concurrent pack: owns a private work directory (owner-only, unique
// name), made on first use and removed with everything in it on destruction.
class Runner {
 public:
  explicit Runner(RunnerOptions options = {});
  ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // The work files in the private directory, creating it on the first call.
  // nullopt, with a reason naming the temporary directory, when it cannot be made.
  std::optional<WorkFiles> work_files(std::string* error);

  // The private directory, empty until work_files() has made it.
  const std::string& work_dir() const { return work_dir_; }

  // Runs apack on `source`, writing `packed`, and waits for it, for at most
  // the time limit of the options. True when the compressor ran and exited
  // with status 0.
  bool RunApack(const std::string& source, const std::string& packed);

  // Starts the command line as a new process and returns once it has ended.
  // `TimeOutValue` is a limit in whole seconds, 0 for none. Returns the exit
  // status, or -1 when the process could not be started, was killed by a
  // signal, ran out of time or was cancelled.
  int ShellandWait(const std::string& ExeFullPath, int TimeOutValue);

  // Why the last ShellandWait did not end with exit status 0, naming the
  // program: "The compressor /usr/libexec/quillfold/apack exited with status
  // 3", "... was ended by signal 11", "... ran longer than its time limit of
  // 600 s and was stopped", "No compressor ...". Empty after a run that
  // succeeded and after a cancelled one (the one who cancelled knows why).
  const std::string& failure() const { return failure_; }

  // The program the last ShellandWait started, empty when it started none.
  const std::string& last_program() const { return last_program_; }

  const RunnerOptions& options() const { return options_; }

 private:
  RunnerOptions options_;
  std::string work_dir_;
  std::string work_dir_error_;
  std::string apack_;  // the program found for `apack`, once found
  std::string failure_;
  std::string last_program_;
};

}  // namespace quillfold::runner
