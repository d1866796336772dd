// apack: packs a file into an aPLib stream, or depacks one (apack --help).
#include <cstdlib>
#include <string>

#include "apack/tool.h"

#ifdef __linux__
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>
#endif

namespace {

// Started by quillfold, which puts its process id into QUILLFOLD_PARENT_PID,
// apack ends when that program dies (killed, say), instead of running on
// with nobody to read its result. Returns false when the parent is gone
// already. (On Windows the runner puts the compressor into a job object that
// ends with the program; nothing is needed here.)
bool EndWithTheParent() {
#ifdef __linux__
  const char* parent = std::getenv("QUILLFOLD_PARENT_PID");
  if (parent == nullptr || *parent == '\0') return true;
  char* end = nullptr;
  const long parent_pid = std::strtol(parent, &end, 10);
  if (*end != '\0' || parent_pid <= 0) return true;
  (void)prctl(PR_SET_PDEATHSIG, SIGKILL);
  // A parent that died before the line above went unnoticed by it.
  return getppid() == static_cast<pid_t>(parent_pid);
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
