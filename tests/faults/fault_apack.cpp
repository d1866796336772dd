// The test compressor with one fault placed on a chosen run:
//   fault_apack SOURCE PACKED
// appends its pid as one line to the file QF_FAULT_RUNS (the line count is
// the run number, 1-based), then becomes the test compressor (test_apack) in
// the mode QF_FAULT_MODE on run QF_FAULT_AT, or on every run when
// QF_FAULT_AT is 0 or unset, and in copy mode on the other runs. The
// arguments reach test_apack unchanged, so QF_TEST_APACK_LOG still records
// exactly what the packer passed. When QF_FAULT_GOOD names a program, the
// runs without the fault become that program instead (the real apack, say).
// Two modes are its own: "sparse:N" makes PACKED an N-byte file without
// writing its bytes (a runaway compressor, cheaply) and exits 0; "rmdir"
// removes the folder SOURCE is in, as a cleaner of temporary files might in
// the middle of a batch, and exits 0 without writing anything; "source:PATH"
// becomes the QF_FAULT_GOOD program with PATH in place of SOURCE (a large
// file, so that it runs for long).
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace {

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// Appends our pid to `path` under a lock and returns the run number.
int CountRun(const std::string& path) {
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_APPEND, 0644);
  if (fd < 0) return 0;
  (void)flock(fd, LOCK_EX);
  int runs = 1;
  char c = 0;
  (void)lseek(fd, 0, SEEK_SET);
  while (read(fd, &c, 1) == 1) runs += c == '\n' ? 1 : 0;
  const std::string line = std::to_string(getpid()) + "\n";
  (void)!write(fd, line.data(), line.size());
  close(fd);  // also drops the lock
  return runs;
}

}  // namespace

int main(int argc, char** argv) {
  // Asked who it is, it answers as the test compressor does, without counting a run.
  if (argc == 2 && std::string(argv[1]) == "--version") {
    execv(QF_TEST_APACK_PATH, argv);
    return 127;
  }
  const std::string runs_file = Env("QF_FAULT_RUNS");
  const int run = runs_file.empty() ? 0 : CountRun(runs_file);
  const std::string at = Env("QF_FAULT_AT");
  const int fault_at = at.empty() ? 0 : std::atoi(at.c_str());
  const bool faulty = fault_at == 0 || fault_at == run;
  const std::string mode = faulty ? Env("QF_FAULT_MODE") : "copy";
  if (mode == "rmdir" && argc == 3) {
    std::error_code ignored;
    std::filesystem::remove_all(std::filesystem::path(argv[1]).parent_path(), ignored);
    return 0;
  }
  if (mode.starts_with("sparse:") && argc == 3) {
    const int fd = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const bool sized = fd >= 0 && ftruncate(fd, std::atoll(mode.c_str() + 7)) == 0;
    if (fd >= 0) close(fd);
    return sized ? 0 : 1;
  }
  if (mode.starts_with("source:") && argc == 3 && !Env("QF_FAULT_GOOD").empty()) {
    std::string source = mode.substr(7);
    argv[1] = source.data();
    const std::string good = Env("QF_FAULT_GOOD");
    execv(good.c_str(), argv);
    std::perror("fault_apack: cannot run the good compressor");
    return 127;
  }
  setenv("QF_TEST_APACK", mode.empty() ? "copy" : mode.c_str(), 1);
  (void)argc;
  const std::string good = Env("QF_FAULT_GOOD");
  execv(faulty || good.empty() ? QF_TEST_APACK_PATH : good.c_str(), argv);
  std::perror("fault_apack: cannot run the test compressor");
  return 127;
}
