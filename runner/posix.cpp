// POSIX backend of the runner: environment, private directory, and starting
// the compressor directly (no shell ever sees a path) and waiting for it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "runner/platform.h"

extern char** environ;

namespace quillfold::runner::platform {
namespace {

std::string EnvValue(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::string(value) : std::string();
}

// A descriptor that becomes readable when `pid` ends, or -1 where the kernel
// has no pidfd_open.
int OpenPidFd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

// Blocks until `pid_fd` is readable or `timeout` has passed; without a pidfd
// it sleeps for a slice of the timeout that grows while the child runs.
void BlockOnChild(int pid_fd, std::chrono::milliseconds timeout, std::chrono::microseconds& nap) {
  if (pid_fd >= 0) {
    pollfd entry{.fd = pid_fd, .events = POLLIN, .revents = 0};
    (void)poll(&entry, 1, static_cast<int>(timeout.count()));
    return;
  }
  nap = std::min<std::chrono::microseconds>(nap * 2, timeout);
  const timespec pause{.tv_sec = 0, .tv_nsec = static_cast<long>(nap.count()) * 1000L};
  (void)nanosleep(&pause, nullptr);
}

// Reaps `pid`; the exit status, or -1 when it did not exit normally.
int Reap(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

std::string TempDirectory() {
  for (const char* name : {"TEMP", "TMPDIR"}) {
    std::string value = EnvValue(name);
    if (!value.empty()) return value;
  }
  return "/tmp";
}

std::string ExecutableDir() {
  std::string buffer(4096, '\0');
  const ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= buffer.size()) return {};
  buffer.resize(static_cast<std::size_t>(n));
  const std::size_t slash = buffer.rfind('/');
  return slash == std::string::npos ? std::string() : buffer.substr(0, slash == 0 ? 1 : slash);
}

char PathSeparator() { return '/'; }

bool IsExecutable(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && access(path.c_str(), X_OK) == 0;
}

std::string FindOnPath(const std::string& name) {
  const std::string path = EnvValue("PATH");
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    const std::string dir = path.substr(start, end - start);
    if (!dir.empty()) {
      const std::string candidate = dir + "/" + name;
      if (IsExecutable(candidate)) return candidate;
    }
    start = end + 1;
  }
  return {};
}

std::string MakePrivateDirectory(const std::string& parent, std::string* error) {
  // mkdtemp picks an unused name and creates the directory with mode 0700 in
  // one step, so nobody can slip a link in its place.
  std::string pattern = parent + "/quillfold-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    if (error != nullptr) *error = std::strerror(errno);
    return {};
  }
  return pattern;
}

int LaunchAndWait(const std::string& program, const std::string& /*command_line*/,
                  const std::vector<std::string>& words, const WaitHooks& hooks) {
  std::vector<char*> argv;
  argv.reserve(words.size() + 1);
  for (const std::string& word : words) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (const int sig : {SIGINT, SIGTERM, SIGPIPE, SIGHUP}) sigaddset(&defaults, sig);
  sigset_t unblocked;
  sigemptyset(&unblocked);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setsigmask(&attributes, &unblocked);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (spawned != 0) return -1;

  const int pid_fd = OpenPidFd(pid);
  const auto started = std::chrono::steady_clock::now();
  std::chrono::microseconds nap{25};
  int result = -1;
  for (;;) {
    int status = 0;
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      result = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      break;
    }
    if (done < 0 && errno != EINTR) break;
    if (hooks.service_events != nullptr && *hooks.service_events) (*hooks.service_events)();
    const bool cancelled = hooks.cancel != nullptr && hooks.cancel->load();
    const bool out_of_time = hooks.time_limit.count() > 0 &&
                             std::chrono::steady_clock::now() - started >= hooks.time_limit;
    if (cancelled || out_of_time) {
      kill(pid, SIGKILL);
      (void)Reap(pid);
      break;
    }
    BlockOnChild(pid_fd, hooks.poll_interval, nap);
  }
  if (pid_fd >= 0) close(pid_fd);
  return result;
}

}  // namespace quillfold::runner::platform
