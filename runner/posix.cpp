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
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/proc_stat.h"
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

// Blocks until `pid_fd` or `err_fd` (either may be -1) is readable or
// `timeout` has passed; without a pidfd it waits for a slice of the timeout
// that grows while the child runs.
void BlockOnChild(int pid_fd, int err_fd, std::chrono::milliseconds timeout, std::chrono::microseconds& nap) {
  pollfd entries[2];
  nfds_t count = 0;
  if (pid_fd >= 0) entries[count++] = pollfd{.fd = pid_fd, .events = POLLIN, .revents = 0};
  if (err_fd >= 0) entries[count++] = pollfd{.fd = err_fd, .events = POLLIN, .revents = 0};
  if (pid_fd < 0) {
    nap = std::min<std::chrono::microseconds>(nap * 2, timeout);
    if (count == 0) {
      const timespec pause{.tv_sec = 0, .tv_nsec = static_cast<long>(nap.count()) * 1000L};
      (void)nanosleep(&pause, nullptr);
      return;
    }
    timeout = std::max(std::chrono::milliseconds(1), std::chrono::duration_cast<std::chrono::milliseconds>(nap));
  }
  (void)poll(entries, count, static_cast<int>(timeout.count()));
}

// Reaps `pid`.
void Reap(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// Ends `pid`, the leader of its own process group, and everything in that
// group (what a wrapper script started, say). Called while `pid` is not yet
// reaped, so its id cannot name another group.
void EndGroup(pid_t pid) {
  (void)kill(-pid, SIGKILL);
  (void)kill(pid, SIGKILL);  // in case it left its group
}

// The programs that LaunchAndWait and OutputOf wait for, so that
// EndRunningPrograms can end them from any thread. A program leaves the set
// before it is reaped: while it is in the set its id, and its group's, name
// no other process.
class RunningPrograms {
 public:
  struct Program {
    pid_t pid;
    int pid_fd;  // -1 without pidfd_open
  };

  static RunningPrograms& Get() {
    static RunningPrograms programs;
    return programs;
  }

  void Add(Program program) {
    const std::lock_guard lock(mutex_);
    programs_.push_back(program);
  }
  void Remove(pid_t pid) {
    const std::lock_guard lock(mutex_);
    std::erase_if(programs_, [pid](const Program& program) { return program.pid == pid; });
  }
  // Ends every program in the set with its group, then waits up to
  // `patience` for each to be gone.
  void EndAll(std::chrono::milliseconds patience) {
    const std::lock_guard lock(mutex_);
    for (const Program& program : programs_) {
      (void)kill(-program.pid, SIGKILL);
      (void)kill(program.pid, SIGKILL);
    }
    const auto deadline = std::chrono::steady_clock::now() + patience;
    for (const Program& program : programs_) {
      if (program.pid_fd < 0) continue;
      pollfd entry{.fd = program.pid_fd, .events = POLLIN, .revents = 0};
      for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || poll(&entry, 1, static_cast<int>(left.count())) >= 0 || errno != EINTR) break;
      }
    }
  }

 private:
  std::mutex mutex_;
  std::vector<Program> programs_;
};

// Holds a started program in RunningPrograms until Release (called before
// the program is reaped) or its end of scope.
class RunningProgram {
 public:
  RunningProgram(pid_t pid, int pid_fd) : pid_(pid) { RunningPrograms::Get().Add({pid, pid_fd}); }
  ~RunningProgram() { Release(); }
  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;
  void Release() {
    if (pid_ != 0) RunningPrograms::Get().Remove(std::exchange(pid_, 0));
  }

 private:
  pid_t pid_;
};

// What a program writes on its standard error: the first bytes are kept,
// the rest is read and dropped so that the program never blocks on a full
// pipe.
class ErrorText {
 public:
  static constexpr std::size_t kKept = 4096;

  // Reads what is there now, without blocking. Closes the descriptor at
  // its end or on error.
  void Drain(int& fd) {
    char chunk[4096];
    while (fd >= 0) {
      const ssize_t n = read(fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (n <= 0) {
        close(fd);
        fd = -1;
        return;
      }
      text_.append(chunk, std::min(static_cast<std::size_t>(n), kKept - std::min(kKept, text_.size())));
    }
  }

  // The first line that holds more than blanks, without its line end.
  std::string FirstLine() const {
    std::size_t start = 0;
    while (start < text_.size()) {
      std::size_t end = text_.find('\n', start);
      if (end == std::string::npos) end = text_.size();
      std::string line = text_.substr(start, end - start);
      while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
      if (line.find_first_not_of(" \t") != std::string::npos) return line;
      start = end + 1;
    }
    return {};
  }

 private:
  std::string text_;
};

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

// The start time of process `pid` in clock ticks since boot, empty when
// there is no such process.
std::string StartTimeOf(const std::string& pid) { return procfs::StatField(pid, 22); }

// The inode number of this process's pid namespace, "0" when unknown.
std::string PidNamespace() {
  struct stat info {};
  if (stat("/proc/self/ns/pid", &info) != 0) return "0";
  return std::to_string(static_cast<unsigned long long>(info.st_ino));
}

// Starts `program` as the leader of a new process group, its standard output
// on `out_fd` and its standard error on `err_fd` (each /dev/null or this
// process's own standard error when -1).
Ending Spawn(const std::string& program, const std::vector<std::string>& words, int out_fd, int err_fd,
             pid_t* pid) {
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
  if (err_fd >= 0) posix_spawn_file_actions_adddup2(&actions, err_fd, STDERR_FILENO);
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
  // Its own process group, so that what it starts can be ended with it (and
  // a Ctrl-C on the terminal reaches only us, who then end the group).
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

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
  // The compressor's standard error comes to us, for the line that names it.
  int err_pipe[2] = {-1, -1};
  if (pipe2(err_pipe, O_CLOEXEC | O_NONBLOCK) != 0) err_pipe[0] = err_pipe[1] = -1;
  pid_t pid = 0;
  Ending ending = Spawn(program, words, -1, err_pipe[1], &pid);
  if (err_pipe[1] >= 0) close(err_pipe[1]);
  int err_fd = err_pipe[0];
  if (!ending.error.empty()) {
    if (err_fd >= 0) close(err_fd);
    return ending;
  }

  ErrorText errors;
  const int pid_fd = OpenPidFd(pid);
  RunningProgram running(pid, pid_fd);
  const auto started = std::chrono::steady_clock::now();
  std::chrono::microseconds nap{25};
  for (;;) {
    errors.Drain(err_fd);
    // Before the child is looked at: however soon it ends, the events are
    // serviced at least once in its run (a window's drop made meanwhile is
    // taken, not left for a later pack).
    if (hooks.service_events != nullptr && *hooks.service_events) (*hooks.service_events)();
    // Seen ended but not reaped yet: its group id stays ours to end.
    siginfo_t info{};
    const int seen = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    if (seen == 0 && info.si_pid == pid) {
      EndGroup(pid);
      running.Release();
      int status = 0;
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      if (WIFEXITED(status)) {
        ending.how = Ending::How::kExited;
        ending.code = WEXITSTATUS(status);
      } else {
        ending.how = Ending::How::kSignalled;
        ending.code = WIFSIGNALED(status) ? WTERMSIG(status) : -1;
      }
      break;
    }
    if (seen < 0 && errno != EINTR) {
      ending.how = Ending::How::kSignalled;
      ending.error = std::strerror(errno);
      break;
    }
    const bool cancelled = hooks.cancel != nullptr && hooks.cancel->load();
    const bool out_of_time = hooks.time_limit.count() > 0 &&
                             std::chrono::steady_clock::now() - started >= hooks.time_limit;
    if (cancelled || out_of_time) {
      EndGroup(pid);
      running.Release();
      Reap(pid);
      ending.how = cancelled ? Ending::How::kCancelled : Ending::How::kTimedOut;
      break;
    }
    BlockOnChild(pid_fd, err_fd, hooks.poll_interval, nap);
  }
  // What it wrote just before it ended (a process it started and that
  // still holds the pipe is not waited for).
  errors.Drain(err_fd);
  if (err_fd >= 0) close(err_fd);
  running.Release();
  if (pid_fd >= 0) close(pid_fd);
  ending.message = errors.FirstLine();
  return ending;
}

std::optional<std::string> OutputOf(const std::string& program, const std::vector<std::string>& args,
                                    std::size_t limit, std::chrono::seconds time_limit) {
  int pipe_fds[2] = {-1, -1};
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return std::nullopt;
  std::vector<std::string> words = {program};
  words.insert(words.end(), args.begin(), args.end());
  pid_t pid = 0;
  const Ending started = Spawn(program, words, pipe_fds[1], -1, &pid);
  close(pipe_fds[1]);
  if (!started.error.empty()) {
    close(pipe_fds[0]);
    return std::nullopt;
  }
  const int pid_fd = OpenPidFd(pid);
  RunningProgram running(pid, pid_fd);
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
  if (timed_out) EndGroup(pid);
  // A program that keeps running once it has said enough (or closed its
  // output early) is given the rest of the time, then stopped.
  int status = 0;
  std::chrono::microseconds nap{1000};
  bool over_time = false;
  for (;;) {
    siginfo_t info{};
    const int seen = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    if (seen == 0 && info.si_pid == pid) {
      EndGroup(pid);
      running.Release();
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    if (seen < 0 && errno != EINTR) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      EndGroup(pid);
      running.Release();
      Reap(pid);
      over_time = true;
      break;
    }
    BlockOnChild(pid_fd, -1, std::chrono::milliseconds(20), nap);
  }
  running.Release();
  if (pid_fd >= 0) close(pid_fd);
  if (over_time) return std::nullopt;
  if (timed_out || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return output;
}

void EndRunningPrograms() { RunningPrograms::Get().EndAll(std::chrono::seconds(5)); }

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
