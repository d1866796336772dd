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
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quillfold::runner {

// The user's temporary directory, without a trailing separator added:
// TEMP when set and not empty, else TMPDIR, else /tmp (on Windows: %TEMP% as
// ExpandEnvironmentStringsA gives it, else the system's temporary folder).
std::string sTempDirectory();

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

// Where the program `apack` is found: beside the running executable, then in
// ../libexec/quillfold/ from it, then on PATH. Empty when it is nowhere.
std::string FindApack();

struct RunnerOptions {
  // Parent of the private work directory; empty means sTempDirectory().
  std::string temp_dir;
  // The program run for the name `apack`; empty means FindApack().
  std::string apack;
  // Called over and over while a compressor runs (a window pumps its events here).
  std::function<void()> service_events;
  // When it becomes true, a running compressor is ended and ShellandWait returns.
  const std::atomic<bool>* cancel = nullptr;
  // Longest time spent blocked on the child between two calls of service_events.
  std::chrono::milliseconds poll_interval{5};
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

  // Runs apack on `source`, writing `packed`, and waits for it. True when the
  // compressor ran and exited with status 0.
  bool RunApack(const std::string& source, const std::string& packed);

  // Starts the command line as a new process and returns once it has ended.
  // `TimeOutValue` is a limit in whole seconds, 0 for none. Returns the exit
  // status, or -1 when the process could not be started, was killed by a
  // signal, ran out of time or was cancelled.
  int ShellandWait(const std::string& ExeFullPath, int TimeOutValue);

  const RunnerOptions& options() const { return options_; }

 private:
  RunnerOptions options_;
  std::string work_dir_;
  std::string work_dir_error_;
};

}  // namespace quillfold::runner
