// apack: packs a file into an aPLib stream, or depacks one (apack --help).
#include <cstdlib>
#include <string>

#include "apack/tool.h"

#ifdef __linux__
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <thread>
#endif

namespace {

#ifdef __linux__
// The parent of process `pid` (field 4 of /proc/PID/stat), 0 when unknown.
long ParentOf(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return 0;
  // The command name (field 2) is in parentheses and may hold anything.
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 4 >= stat.size()) return 0;
  return std::strtol(stat.c_str() + close + 4, nullptr, 10);
}

// True when `pid` is this process's parent, its parent's parent, and so on.
bool IsAncestor(long pid) {
  long at = static_cast<long>(getppid());
  for (int steps = 0; at > 1 && steps < 64; ++steps) {
    if (at == pid) return true;
    at = ParentOf(at);
  }
  return at == pid;
}
#endif

// Started by quillfold, which puts its process id into QUILLFOLD_PARENT_PID,
// apack ends when that program dies (killed, say), instead of running on
// with nobody to read its result: the kernel ends it with its parent, and
// when quillfold started it through a wrapper (a script that runs apack as
// its child), a thread watches quillfold itself. Returns false, having said
// why, when quillfold is gone already. (On Windows the runner puts the
// compressor into a job object that ends with the program; nothing is
// needed here.)
bool EndWithTheParent() {
#ifdef __linux__
  const char* parent = std::getenv("QUILLFOLD_PARENT_PID");
  if (parent == nullptr || *parent == '\0') return true;
  char* end = nullptr;
  const long parent_pid = std::strtol(parent, &end, 10);
  if (*end != '\0' || parent_pid <= 0) return true;
  (void)prctl(PR_SET_PDEATHSIG, SIGKILL);
  // A parent that died before the line above went unnoticed by it.
  if (getppid() == static_cast<pid_t>(parent_pid)) return true;
#ifdef SYS_pidfd_open
  // The descriptor is taken before the line of parents is looked at: once
  // it is open it means that process for good, whatever reuses its id.
  const int watched = static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(parent_pid), 0));
#else
  const int watched = -1;
#endif
  if (!IsAncestor(parent_pid)) {
    if (watched >= 0) close(watched);
    std::fprintf(stderr, "apack: the program that started it (process %ld) has ended\n", parent_pid);
    return false;
  }
  if (watched >= 0) {
    std::thread([watched] {
      pollfd entry{.fd = watched, .events = POLLIN, .revents = 0};
      int ready = 0;
      while ((ready = poll(&entry, 1, -1)) < 0 && errno == EINTR) {
      }
      if (ready > 0) _exit(apack::tool::kExitFailed);
    }).detach();
  }
  return true;
#else
  return true;
#endif
}

}  // namespace

int main(int argc, char** argv) {
  if (!EndWithTheParent()) return apack::tool::kExitFailed;
  apack::tool::Options options;
  if (const auto done = apack::tool::ParseArguments(argc, argv, options)) return *done;
  return apack::tool::Run(options);
}
