// The few operating-system services the runner needs. One implementation per
// platform: posix.cpp, win32.cpp. Nothing outside runner/ includes this.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quillfold::runner::platform {

// The temporary directory the environment names, and the variable that names
// it (TEMP or TMPDIR); `variable` is empty when none is set, and `value` is
// then the system's temporary folder (see sTempDirectory).
struct TempSetting {
  std::string variable;
  std::string value;
};
TempSetting UserTempDirectory();

// The system's own temporary folder, taken when the one the environment names
// is not a folder: /tmp; on Windows the one GetTempPathW gives when it is a
// folder, else the Windows folder's Temp.
std::string SystemTempDirectory();

// Folder of the running executable, empty if unknown.
std::string ExecutableDir();

// The current folder, empty if unknown.
std::string CurrentDir();

// True when `path` is absolute (on Windows: with a drive or a UNC share).
bool IsAbsolute(const std::string& path);

// Separator used to join a directory and a file name.
char PathSeparator();

// True when `path` is a regular file this process may execute.
bool IsExecutable(const std::string& path);

// Full path of `name` found on PATH, empty if none.
std::string FindOnPath(const std::string& name);

// Makes a new directory with a unique name beginning with `prefix` and
// owner-only access inside `parent`. Returns its path, or empty with `error` set.
std::string MakePrivateDirectory(const std::string& parent, const std::string& prefix, std::string* error);

// This process as "<pid>-<start time>-<pid namespace>" (the last 0 where
// there is none): the three name one process for good, while a pid alone is
// used again once its process has gone, and means another process in
// another pid namespace (a container sharing the temporary directory).
std::string ThisProcessTag();

// True when the process that `tag` (three numbers as ThisProcessTag makes
// them) names has ended. False while it runs, and whenever that cannot be
// told (a tag from another pid namespace, no /proc).
bool ProcessHasEnded(const std::string& tag);

// True when `path` is a regular file (not a link to one) that this user owns.
bool IsOwnFile(const std::string& path);

// True when `path` is a directory (not a link to one) that this user owns.
bool IsOwnDirectory(const std::string& path);

struct WaitHooks {
  const std::function<void()>* service_events = nullptr;
  const std::atomic<bool>* cancel = nullptr;
  std::chrono::milliseconds poll_interval{5};
  std::chrono::seconds time_limit{0};  // 0: none
};

// How a program ended by `code` (Ending::kSignalled) is told in a failure
// line, after the program's name: " was ended by signal 11 (Segmentation
// fault)", or on Windows " was ended by exception 0xC0000005".
std::string AbnormalEnd(long long code);

// How a launched program ended.
struct Ending {
  enum class How { kExited, kSignalled, kNotStarted, kTimedOut, kCancelled };
  How how = How::kNotStarted;
  long long code = -1;  // kExited: the exit status; kSignalled: the signal (on Windows the exception code)
  std::string error;    // kNotStarted: why
  std::string message;  // the first line the program wrote on its standard error, if any
};

// Starts `program` with the words of `command_line` (its first word is the
// name the program is run under) and waits for it to end, calling the hooks
// between short blocking waits, and service_events at least once however
// soon the program ends. Our apack learns this process's id from the
// environment and, where the platform allows, every compressor ends when
// this process dies. On POSIX the program leads a process group of its own,
// and whatever it started is ended with it when it exits, runs out of time
// or is cancelled (on Windows the compressors' job ends them all with this
// process), and what it writes on its standard error is kept for
// Ending::message.
Ending LaunchAndWait(const std::string& program, const std::string& command_line,
                     const std::vector<std::string>& words, const WaitHooks& hooks);

// Ends every program that LaunchAndWait or OutputOf is waiting for, from
// any thread (on POSIX with its process group), and waits a few seconds at
// most for each to be gone, its files closed. Those waits then return as for
// a program that was killed.
void EndRunningPrograms();

// What `program` with `args` writes on its standard output (the first
// `limit` bytes), after it has ended with status 0. nullopt when it cannot
// be started, fails, or runs longer than `time_limit` (it is then stopped).
std::optional<std::string> OutputOf(const std::string& program, const std::vector<std::string>& args,
                                    std::size_t limit, std::chrono::seconds time_limit);

}  // namespace quillfold::runner::platform
