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
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "runner/platform.h"
#include "runner/runner.h"

extern char** environ;

namespace quillfold::runner::platform {
namespace {

using runner::kParentPidVariable;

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

// Reaps `pid`.
void Reap(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// This process's environment, with our apack told who started it.
std::vector<std::string> ChildEnvironment(const char* parent_variable) {
  const std::string prefix = std::string(parent_variable) + "=";
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (!std::string_view(*entry).starts_with(prefix)) entries.emplace_back(*entry);
  }
  entries.push_back(prefix + std::to_string(getpid()));
  return entries;
}

// The start time of process `pid` in clock ticks since boot (field 22 of
// /proc/PID/stat), empty when there is no such process.
std::string StartTimeOf(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return {};
  // The command name (field 2) is in parentheses and may hold anything;
  // the fields after its last ')' are plain numbers.
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  for (int number = 3; number <= 22 && fields >> field; ++number) {
    if (number == 22) return field;
  }
  return {};
}

// The inode number of this process's pid namespace, "0" when unknown.
std::string PidNamespace() {
  struct stat info {};
  if (stat("/proc/self/ns/pid", &info) != 0) return "0";
  return std::to_string(static_cast<unsigned long long>(info.st_ino));
}

Ending Spawn(const std::string& program, const std::vector<std::string>& words, int out_fd, pid_t* pid) {
  std::vector<char*> argv;
  argv.reserve(words.size() + 1);
  for (const std::string& word : words) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env_text = ChildEnvironment(kParentPidVariable);
  std::vector<char*> envp;
  envp.reserve(env_text.size() + 1);
  for (std::string& text : env_text) envp.push_back(text.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (out_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // The signals that stop us are handled here; the compressor gets the
  // default actions and an empty mask whatever this thread has.
  sigset_t defaults;
  sigemptyset(&defaults);
  for (const int sig : {SIGINT, SIGTERM, SIGPIPE, SIGHUP}) sigaddset(&defaults, sig);
  sigset_t unblocked;
  sigemptyset(&unblocked);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setsigmask(&attributes, &unblocked);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  // (Our apack asks the kernel to end it when its parent dies; on Linux that
  // is the thread that starts it, which here waits for it to the end.)
  const int spawned = posix_spawn(pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  Ending ending;
  if (spawned != 0) ending.error = std::strerror(spawned);
  return ending;
}

}  // namespace

TempSetting UserTempDirectory() {
  for (const char* name : {"TEMP", "TMPDIR"}) {
    std::string value = EnvValue(name);
    if (!value.empty()) return {name, value};
  }
  return {{}, SystemTempDirectory()};
}

std::string SystemTempDirectory() { return "/tmp"; }

std::string CurrentDir() {
  std::string buffer(4096, '\0');
  if (getcwd(buffer.data(), buffer.size()) == nullptr) return {};
  buffer.resize(std::strlen(buffer.c_str()));
  return buffer;
}

bool IsAbsolute(const std::string& path) { return path.starts_with('/'); }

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

std::string MakePrivateDirectory(const std::string& parent, const std::string& prefix, std::string* error) {
  // mkdtemp picks an unused name and creates the directory with mode 0700 in
  // one step, so nobody can slip a link in its place.
  std::string pattern = parent + "/" + prefix + "XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    if (error != nullptr) *error = std::strerror(errno);
    return {};
  }
  return pattern;
}

std::string ThisProcessTag() {
  const std::string pid = std::to_string(getpid());
  return pid + "-" + StartTimeOf(pid) + "-" + PidNamespace();
}

bool ProcessHasEnded(const std::string& tag) {
  const std::size_t first = tag.find('-');
  const std::size_t second = first == std::string::npos ? first : tag.find('-', first + 1);
  if (second == std::string::npos) return false;
  const std::string pid = tag.substr(0, first);
  const std::string start = tag.substr(first + 1, second - first - 1);
  const std::string scope = tag.substr(second + 1);
  const auto digits = [](const std::string& text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (!digits(pid) || !digits(start) || !digits(scope)) return false;
  // Pids of another namespace mean other processes here; and without /proc
  // nothing can be told about any process.
  const std::string ours = PidNamespace();
  if (ours == "0" || scope != ours) return false;
  // Gone, or its pid now belongs to a process started at another time.
  return StartTimeOf(pid) != start;
}

bool IsOwnFile(const std::string& path) {
  struct stat info {};
  return lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == geteuid();
}

bool IsOwnDirectory(const std::string& path) {
  struct stat info {};
  return lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == geteuid();
}

Ending LaunchAndWait(const std::string& program, const std::string& /*command_line*/,
                     const std::vector<std::string>& words, const WaitHooks& hooks) {
  pid_t pid = 0;
  Ending ending = Spawn(program, words, -1, &pid);
  if (!ending.error.empty()) return ending;

  const int pid_fd = OpenPidFd(pid);
  const auto started = std::chrono::steady_clock::now();
  std::chrono::microseconds nap{25};
  for (;;) {
    int status = 0;
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      if (WIFEXITED(status)) {
        ending.how = Ending::How::kExited;
        ending.code = WEXITSTATUS(status);
      } else {
        ending.how = Ending::How::kSignalled;
        ending.code = WIFSIGNALED(status) ? WTERMSIG(status) : -1;
      }
      break;
    }
    if (done < 0 && errno != EINTR) {
      ending.how = Ending::How::kSignalled;
      ending.error = std::strerror(errno);
      break;
    }
    if (hooks.service_events != nullptr && *hooks.service_events) (*hooks.service_events)();
    const bool cancelled = hooks.cancel != nullptr && hooks.cancel->load();
    const bool out_of_time = hooks.time_limit.count() > 0 &&
                             std::chrono::steady_clock::now() - started >= hooks.time_limit;
    if (cancelled || out_of_time) {
      kill(pid, SIGKILL);
      Reap(pid);
      ending.how = cancelled ? Ending::How::kCancelled : Ending::How::kTimedOut;
      break;
    }
    BlockOnChild(pid_fd, hooks.poll_interval, nap);
  }
  if (pid_fd >= 0) close(pid_fd);
  return ending;
}

std::optional<std::string> OutputOf(const std::string& program, const std::vector<std::string>& args,
                                    std::size_t limit, std::chrono::seconds time_limit) {
  int pipe_fds[2] = {-1, -1};
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return std::nullopt;
  std::vector<std::string> words = {program};
  words.insert(words.end(), args.begin(), args.end());
  pid_t pid = 0;
  const Ending started = Spawn(program, words, pipe_fds[1], &pid);
  close(pipe_fds[1]);
  if (!started.error.empty()) {
    close(pipe_fds[0]);
    return std::nullopt;
  }
  // Read until the program closes its end (or the time is up), keeping the
  // first `limit` bytes.
  std::string output;
  const auto deadline = std::chrono::steady_clock::now() + time_limit;
  bool timed_out = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd entry{.fd = pipe_fds[0], .events = POLLIN, .revents = 0};
    const int ready = poll(&entry, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    char chunk[512];
    const ssize_t n = read(pipe_fds[0], chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    output.append(chunk, static_cast<std::size_t>(n));
    if (output.size() >= limit) {
      output.resize(limit);
      break;
    }
  }
  close(pipe_fds[0]);
  if (timed_out) kill(pid, SIGKILL);
  // A program that keeps running once it has said enough (or closed its
  // output early) is given the rest of the time, then stopped.
  int status = 0;
  const int pid_fd = OpenPidFd(pid);
  std::chrono::microseconds nap{1000};
  bool over_time = false;
  for (;;) {
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid || (done < 0 && errno != EINTR)) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid, SIGKILL);
      Reap(pid);
      over_time = true;
      break;
    }
    BlockOnChild(pid_fd, std::chrono::milliseconds(20), nap);
  }
  if (pid_fd >= 0) close(pid_fd);
  if (over_time) return std::nullopt;
  if (timed_out || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return output;
}

std::string AbnormalEnd(long long code) {
  // Several packs may fail at once: glibc's sigdescr_np, unlike strsignal,
  // is safe to call from any thread.
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 32))
  const char* name = sigdescr_np(static_cast<int>(code));
#else
  const char* name = strsignal(static_cast<int>(code));
#endif
  const bool named = name != nullptr && *name != '\0';
  return " was ended by signal " + std::to_string(code) + (named ? " (" + std::string(name) + ")" : "");
}

}  // namespace quillfold::runner::platform
