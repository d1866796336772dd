// apack ending with quillfold on Linux: the kernel ends it with its parent,
// and when quillfold started it through a wrapper (a script that runs apack
// as its child), a thread watches quillfold itself.
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "apack/parent.h"
#include "apack/tool.h"
#include "platform/parent_pid.h"
#include "platform/proc_stat.h"

namespace apack::tool {
namespace {

// The parent of process `pid`, 0 when unknown.
long ParentOf(long pid) {
  return std::strtol(quillfold::procfs::StatField(std::to_string(pid), 4).c_str(), nullptr, 10);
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

}  // namespace

bool EndWithTheParent() {
  const char* parent = std::getenv(quillfold::parent_pid::kVariable);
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
      if (ready > 0) _exit(kExitFailed);
    }).detach();
  }
  return true;
}

}  // namespace apack::tool
