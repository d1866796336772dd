// A stand-in for apack, used only by the tests. It is run as
//   test_apack SOURCE PACKED
// and does what QF_TEST_APACK says (default "copy"):
//   copy         PACKED = a quick valid stream of SOURCE (see copy_mode.h)
//   literals     PACKED = a valid stream of SOURCE's bytes as literals, larger than SOURCE
//   grow         PACKED = SOURCE twice
//   fixed:N      PACKED = N bytes of 'x'
//   nothing      writes nothing, exits 0
//   empty        creates an empty PACKED, exits 0
//   fail         writes PACKED as copy does, then exits 3
//   crash        writes half of PACKED, then crashes
//   kill         writes half of PACKED, then kills itself (SIGKILL; on Windows as crash)
//   slow:MS      waits MS milliseconds, then copies
//   hang         waits forever
//   hold:N:PATH  a source of exactly N bytes waits until PATH exists, then
//                copies; any other source is copied at once
//   after:N:MODE copies for the first N runs (counted in the log), then acts as MODE
// When QF_TEST_APACK_LOG names a file, each run appends one line to it:
//   <argument count> TAB SOURCE TAB PACKED TAB <source size>
// When QF_TEST_APACK_SPANS names a file, each run that returns appends when
// it started and when it ended, nanoseconds on the steady clock (which every
// process shares), so that a test can tell how many runs overlapped:
//   <start> SPACE <end>
// `test_apack --version` answers as quillfold's apack does (and is not logged),
// so that the runner's search takes it where it takes ours.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/copy_mode.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace {

using Bytes = std::vector<char>;

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

Bytes ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteAll(const std::string& path, const Bytes& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

Bytes Transform(const Bytes& raw) { return quillfold::testing::CopyModeStreamOf(raw); }

// Appends `line` to the file at `path` in one write that the system puts at
// the file's end as a whole: runs at once must not write over each other's
// lines (a stream opened for appending seeks to the end and then writes,
// which two processes can do in between each other on Windows).
void AppendLine(const std::string& path, const std::string& line) {
#ifdef _WIN32
  // Under a lock of the whole file: not every system that runs Windows
  // programs makes an append-only handle's writes land whole at the end.
  const HANDLE file = CreateFileA(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  OVERLAPPED whole{};
  const bool locked = LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole) != 0;
  LARGE_INTEGER end{};
  SetFilePointerEx(file, end, nullptr, FILE_END);
  DWORD written = 0;
  WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  if (locked) UnlockFileEx(file, 0, MAXDWORD, MAXDWORD, &whole);
  CloseHandle(file);
#else
  const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  (void)!write(fd, line.data(), line.size());
  close(fd);
#endif
}

int CountLines(const std::string& path) {
  std::ifstream in(path);
  int lines = 0;
  for (std::string line; std::getline(in, line);) ++lines;
  return lines;
}

[[noreturn]] void Crash(bool hard) {
#ifdef _WIN32
  // What Windows reports for an access violation.
  (void)hard;
  TerminateProcess(GetCurrentProcess(), 0xC0000005);
#else
  if (hard) std::raise(SIGKILL);
  // The default action, even where a sanitizer has put its own handler in
  // place, so that the crash is the same SIGSEGV in every build.
  std::signal(SIGSEGV, SIG_DFL);
  std::raise(SIGSEGV);
#endif
  std::abort();
}

// Appends this run's span to QF_TEST_APACK_SPANS, if set, when it goes.
class Span {
 public:
  Span() : path_(Env("QF_TEST_APACK_SPANS")), start_(Now()) {}
  ~Span() {
    if (!path_.empty()) AppendLine(path_, std::to_string(start_) + ' ' + std::to_string(Now()) + '\n');
  }
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;

 private:
  static long long Now() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  std::string path_;
  long long start_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--version") {
    std::printf("apack 0.0-test (quillfold)\n");
    return 0;
  }
  const std::string log = Env("QF_TEST_APACK_LOG");
  const int earlier_runs = log.empty() ? 0 : CountLines(log);
  if (!log.empty()) {
    AppendLine(log, std::to_string(argc - 1) + '\t' + (argc > 1 ? argv[1] : "") + '\t' + (argc > 2 ? argv[2] : "") +
                        '\t' + std::to_string(argc > 1 ? ReadAll(argv[1]).size() : 0) + '\n');
  }
  if (argc != 3) return 2;
  const Span span;
  const std::string source = argv[1];
  const std::string packed = argv[2];
  std::string mode = Env("QF_TEST_APACK");
  if (mode.starts_with("after:")) {
    const std::size_t colon = mode.find(':', 6);
    const int copies = std::stoi(mode.substr(6, colon - 6));
    mode = earlier_runs < copies || colon == std::string::npos ? "copy" : mode.substr(colon + 1);
  }
  std::string arg;
  if (const auto colon = mode.find(':'); colon != std::string::npos) {
    arg = mode.substr(colon + 1);
    mode.resize(colon);
  }
  const Bytes raw = ReadAll(source);

  if (mode.empty() || mode == "copy") {
    WriteAll(packed, Transform(raw));
  } else if (mode == "literals") {
    WriteAll(packed, quillfold::testing::LiteralStreamOf(raw));
  } else if (mode == "grow") {
    Bytes twice = raw;
    twice.insert(twice.end(), raw.begin(), raw.end());
    WriteAll(packed, twice);
  } else if (mode == "fixed") {
    WriteAll(packed, Bytes(static_cast<std::size_t>(std::stoul(arg)), 'x'));
  } else if (mode == "nothing") {
  } else if (mode == "empty") {
    WriteAll(packed, {});
  } else if (mode == "fail") {
    WriteAll(packed, Transform(raw));
    return 3;
  } else if (mode == "crash" || mode == "kill") {
    const Bytes stream = Transform(raw);
    WriteAll(packed, Bytes(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(stream.size() / 2)));
    Crash(mode == "kill");
  } else if (mode == "slow") {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(arg)));
    WriteAll(packed, Transform(raw));
  } else if (mode == "hold") {
    const std::size_t colon = arg.find(':');
    const std::string gate = colon == std::string::npos ? std::string() : arg.substr(colon + 1);
    if (raw.size() == std::stoul(arg.substr(0, colon))) {
      while (!std::ifstream(gate)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    WriteAll(packed, Transform(raw));
  } else if (mode == "hang") {
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  } else {
    std::fprintf(stderr, "test_apack: unknown mode %s\n", mode.c_str());
    return 2;
  }
  return 0;
}
