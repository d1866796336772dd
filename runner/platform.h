// The few operating-system services the runner needs. One implementation per
// platform: posix.cpp, win32.cpp. Nothing outside runner/ includes this.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace quillfold::runner::platform {

// The temporary directory as the platform defines it (see sTempDirectory).
std::string TempDirectory();

// Folder of the running executable, empty if unknown.
std::string ExecutableDir();

// Separator used to join a directory and a file name.
char PathSeparator();

// True when `path` is a regular file this process may execute.
bool IsExecutable(const std::string& path);

// Full path of `name` found on PATH, empty if none.
std::string FindOnPath(const std::string& name);

// Makes a new directory with a unique name and owner-only access inside
// `parent`. Returns its path, or empty with `error` set.
std::string MakePrivateDirectory(const std::string& parent, std::string* error);

struct WaitHooks {
  const std::function<void()>* service_events = nullptr;
  const std::atomic<bool>* cancel = nullptr;
  std::chrono::milliseconds poll_interval{5};
  std::chrono::seconds time_limit{0};  // 0: none
};

// Starts `program` with the words of `command_line` (its first word is the
// name the program is run under) and waits for it to end, calling the hooks
// between short blocking waits. Returns the exit status, or -1.
int LaunchAndWait(const std::string& program, const std::string& command_line,
                  const std::vector<std::string>& words, const WaitHooks& hooks);

}  // namespace quillfold::runner::platform
