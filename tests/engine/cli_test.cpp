// quillfold-cli: its arguments, ordered output with -j, exit statuses, and
// what Ctrl-C leaves behind.
#include <gtest/gtest.h>

#include <sstream>

#include "cli/cli.h"
#include "tests/support/support.h"

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
// POSIX leaves this declaration to the program. RunCli hands it to posix_spawn, so the child
// inherits whatever TEMP and QF_TEST_APACK hold at that moment.
extern char** environ;
#endif

namespace quillfold::testing {
namespace {

namespace fs = std::filesystem;
using cli::Options;
using cli::Parsed;

TEST(CliArguments, ParsesOptionsAndPaths) {
  struct Case {
    std::vector<std::string> args;
    Parsed parsed;
    bool trim;
    int jobs;
    std::vector<std::string> paths;
  };
  const Case cases[] = {
      // 0: one pack per core.
      {{"a.nes"}, Parsed::kRun, false, 0, {"a.nes"}},
      {{"-j", "1", "a.nes"}, Parsed::kRun, false, 1, {"a.nes"}},
      {{"--trim", "-j", "4", "a", "b"}, Parsed::kRun, true, 4, {"a", "b"}},
      {{"-j8", "a"}, Parsed::kRun, false, 8, {"a"}},
      {{"--jobs=2", "a"}, Parsed::kRun, false, 2, {"a"}},
      {{"--", "-j", "--trim"}, Parsed::kRun, false, 0, {"-j", "--trim"}},
      {{"a", "--help"}, Parsed::kHelp, false, 0, {"a"}},
      {{"--version"}, Parsed::kVersion, false, 0, {}},
      {{}, Parsed::kUsageError, false, 0, {}},
      {{"--trim"}, Parsed::kUsageError, true, 0, {}},
      {{"-j", "0", "a"}, Parsed::kUsageError, false, 0, {}},
      {{"-j", "x", "a"}, Parsed::kUsageError, false, 0, {}},
      {{"-j"}, Parsed::kUsageError, false, 0, {}},
      {{"--bogus", "a"}, Parsed::kUsageError, false, 0, {}},
  };
  for (const Case& c : cases) {
    Options options;
    std::string error;
    const Parsed parsed = cli::ParseArguments(c.args, &options, &error);
    const std::string label = ::testing::PrintToString(c.args);
    EXPECT_EQ(parsed, c.parsed) << label;
    // A refused command line is asked only for a message: the loop moves on before comparing trim,
    // jobs and paths, so those columns carry no weight in the kUsageError rows. "--trim" without a
    // path is such a row.
    if (parsed == Parsed::kUsageError) {
      EXPECT_FALSE(error.empty()) << label;
      continue;
    }
    EXPECT_EQ(options.trim, c.trim) << label;
    EXPECT_EQ(options.jobs, c.jobs) << label;
    EXPECT_EQ(options.paths, c.paths) << label;
  }
}

// Each test gets a scratch folder with TEMP pointing at its tmp subfolder, so the work folders a
// batch makes can be looked for there. scratch_ must stay declared before temp_, whose initializer
// uses it; destruction runs in reverse, so temp_ goes first.
class CliBatch : public ::testing::Test {
 protected:
  CliBatch() : temp_("TEMP", scratch_ / "tmp") { fs::create_directory(scratch_ / "tmp"); }

  std::string Put(const std::string& name, const Bytes& rom) {
    const std::string path = scratch_ / name;
    WriteFile(path, rom);
    return path;
  }

  ScratchDir scratch_;
  ScopedEnv temp_;
};

TEST_F(CliBatch, ParallelJobsStillPrintFilesInTheGivenOrder) {
  // Early files take longest, so with -j they finish last.
  const ScopedEnv mode("QF_TEST_APACK", "slow:60");
  Options options{.jobs = 4, .apack = TestApackPath()};
  std::vector<std::string> expected;
  for (int i = 0; i < 10; ++i) {
    // File 3 is ten zero bytes, too short for a 16-byte iNES header, and fails amid good files.
    // The others vary in size: i = 5 gives 1 + 5 % 3 = 3 PRG banks and 5 % 2 = 1 CHR bank.
    const bool bad = i == 3;
    const std::string path = Put("rom" + std::to_string(i) + ".nes",
                                 bad ? Bytes(10, 0) : MakeRom({.prg_count = 1 + i % 3, .chr_count = i % 2}));
    options.paths.push_back(path);
    const std::string out = scratch_ / ("rom" + std::to_string(i) + "_k.nes");
    expected.push_back(bad ? "Unable to pack " + path : "Compressed NES file " + out);
  }
  std::ostringstream out;
  // One failed file out of ten makes the whole batch return 1, yet the files after it are still
  // packed and reported.
  EXPECT_EQ(cli::RunBatch(options, out, nullptr), 1);

  std::istringstream printed(out.str());
  std::vector<std::string> lines;
  for (std::string line; std::getline(printed, line);) lines.push_back(line);
  // A wrong count must stop the test here, since the loop below indexes expected by the printed
  // line. Prefixes are compared so that a line may go on after the path.
  ASSERT_EQ(lines.size(), expected.size());
  for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_TRUE(lines[i].starts_with(expected[i])) << lines[i];
  // Every job's private folder is gone.
  EXPECT_TRUE(fs::is_empty(scratch_ / "tmp"));
}

TEST_F(CliBatch, ExitStatusSaysWhetherEveryFileWasPacked) {
  const std::string good = Put("good.nes", MakeRom({.prg_count = 1}));
  const std::string bad = Put("bad.nes", Bytes(5, 0));
  std::ostringstream out;
  EXPECT_EQ(cli::RunBatch({.apack = TestApackPath(), .paths = {good}}, out, nullptr), 0);
  // The good file comes first, so its success must not hide the later failure.
  EXPECT_EQ(cli::RunBatch({.apack = TestApackPath(), .paths = {good, bad}}, out, nullptr), 1);
}

TEST_F(CliBatch, TrimOptionReachesThePacker) {
  const std::string big = Put("big.nes", MakeRom({.prg_count = 16}));
  std::ostringstream out;
  ASSERT_EQ(cli::RunBatch({.trim = true, .apack = TestApackPath(), .paths = {big}}, out, nullptr), 0);
  EXPECT_TRUE(out.str().starts_with("Warning: 256k of PRG ROM.  Trimming down to 208k."));
  // Byte 4 of an iNES header counts PRG banks of 16k: the 16 banks put in are 256k, and 208k / 16k
  // leaves 13.
  EXPECT_EQ(ReadFile(scratch_ / "big_k.nes")[4], 13);
}

#ifndef _WIN32
// Runs the real program; returns its exit status, or 128 + signal.
int RunCli(const std::vector<std::string>& args, pid_t* started = nullptr, bool wait = true) {
  std::vector<std::string> words = {QF_CLI_PATH};
  words.insert(words.end(), args.begin(), args.end());
  // These pointers lead into the strings of words, so words must not change until posix_spawn has
  // returned. The null pointer added last ends the list.
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn reports failure through its return value. -1 cannot be mistaken for an exit
  // status, which WEXITSTATUS gives as 0 to 255.
  if (spawned != 0) return -1;
  if (started != nullptr) *started = pid;
  // Without waiting, 0 means only that the program was started. The caller then has to reap it
  // with waitpid, using the pid stored in *started.
  if (!wait) return 0;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST_F(CliBatch, ProgramExitStatuses) {
  const std::string good = Put("good.nes", MakeRom({.prg_count = 1}));
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  // Status 2 is for a refused command line, even when a good file is named in it; 1 is for a batch
  // that ran but had a file fail, here one that does not exist.
  const Case cases[] = {
      {{"--help"}, 0},
      {{"--version"}, 0},
      {{}, 2},
      {{"--nope", good}, 2},
      {{"--apack", TestApackPath(), good}, 0},
      {{"--apack", TestApackPath(), good, scratch_ / "missing.nes"}, 1},
  };
  for (const Case& c : cases) EXPECT_EQ(RunCli(c.args), c.status) << ::testing::PrintToString(c.args);
}

TEST_F(CliBatch, InterruptEndsTheCompressorAndLeavesNoPartialFile) {
  const ScopedEnv mode("QF_TEST_APACK", "hang");
  const std::string rom = Put("slow.nes", MakeRom({.prg_count = 1}));
  const std::string out = scratch_ / "slow_k.nes";
  const Bytes earlier = {4, 5, 6};
  WriteFile(out, earlier);
  pid_t pid = 0;
  ASSERT_EQ(RunCli({"--apack", TestApackPath(), rom, rom}, &pid, false), 0);
  // Wait for the compressor to have started: the private folder appears.
  for (int i = 0; i < 500 && fs::is_empty(scratch_ / "tmp"); ++i) usleep(10000);
  // The loop above gives up after 500 polls of 10 ms, about 5 seconds. Stopping here keeps SIGINT
  // from being sent before there is a work folder to clean up.
  ASSERT_FALSE(fs::is_empty(scratch_ / "tmp"));
  kill(pid, SIGINT);
  int status = 0;
  waitpid(pid, &status, 0);
  // RunCli would fold death by SIGINT and an exit with status 130 into the same number, 128 + 2.
  // Waiting here tells them apart: the program has to catch the signal and exit by itself.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 130);
  EXPECT_EQ(ReadFile(out), earlier);
  EXPECT_TRUE(fs::is_empty(scratch_ / "tmp"));
}
#endif

}  // namespace
}  // namespace quillfold::testing
