// How quillfold-cli ends: the signals that stop a batch (Ctrl-C, SIGTERM, a
// closed terminal, a closed pipe) end it as Ctrl-C does, with the compressor
// stopped and no work folder left; a standard output that cannot be written
// is reported; a compressor past its time limit is stopped and named; and
// file names cannot forge lines of the printed log.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "cli/cli.h"
#include "cli/terminal.h"
#include "tests/faults/faults.h"

namespace quillfold::faults {
namespace {

using testing::MakeRom;
using testing::ReadLines;
using testing::WriteFile;

class Ending : public ::testing::Test {
 protected:
  Ending() {
    fs::create_directories(roms_);
    fs::create_directories(temp_);
  }

  std::string AddRom(const std::string& name, const Bytes& rom) {
    const std::string path = (roms_ / name).string();
    WriteFile(path, rom);
    return path;
  }

  Child Cli(std::vector<std::string> args) const {
    return Child{.args = std::move(args),
                 .env = {{"TEMP", temp_.string()}, {"QF_FAULT_RUNS", runs_.string()}},
                 .cwd = scratch_.path().string(),
                 .out_file = scratch_.path() / "cli.out"};
  }

  // The pid of the compressor's run number `run`, once it has started.
  pid_t CompressorPid(std::size_t run) const {
    std::vector<std::string> lines;
    const bool started = WaitFor([&] { return (lines = ReadLines(runs_)).size() >= run; }, std::chrono::seconds(30));
    return started ? static_cast<pid_t>(std::stol(lines[run - 1])) : -1;
  }

  testing::ScratchDir scratch_;
  const fs::path roms_ = scratch_.path() / "roms";
  const fs::path temp_ = scratch_.path() / "tmp";
  const fs::path runs_ = scratch_.path() / "runs";
};

// How a child ended, as the shell would tell it apart.
struct Exit {
  bool exited = false;  // by exit(), not by a signal
  int status = -1;      // the exit status, or the signal
};

Exit WaitExit(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return {};
  }
  return WIFEXITED(status) ? Exit{true, WEXITSTATUS(status)} : Exit{false, WTERMSIG(status)};
}

TEST_F(Ending, StopSignalsEndTheBatchAsCtrlCDoes) {
  const std::string first = AddRom("first.nes", MakeRom({.prg_count = 1}));
  const std::string second = AddRom("second.nes", MakeRom({.prg_count = 1}));
  const fs::path first_out = roms_ / "first_k.nes";
  const struct {
    const char* name;
    int signal;
    bool closed_pipe;  // the reader of standard output goes away instead of kill()
  } cases[] = {
      {"SIGINT", SIGINT, false},   {"SIGTERM", SIGTERM, false},        {"SIGHUP", SIGHUP, false},
      {"SIGPIPE", SIGPIPE, false}, {"output into a closed pipe", SIGPIPE, true},
  };
  const std::string usage = cli::UsageText();
  EXPECT_NE(usage.find("128 + the signal number"), std::string::npos) << usage;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(runs_);
    fs::remove(first_out);
    // One pack at a time, so the second ROM is still queued when the signal comes.
    Child cli = Cli({"-j", "1", "--apack", FaultApackPath(), first, second});
    cli.env["QF_FAULT_MODE"] = "hang";
    // With a closed pipe the first file packs, its line cannot be written,
    // and the second file's compressor hangs until the batch is stopped.
    cli.env["QF_FAULT_AT"] = c.closed_pipe ? "2" : "1";
    int pipe_fds[2] = {-1, -1};
    if (c.closed_pipe) {
      ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
      ASSERT_EQ(fcntl(pipe_fds[1], F_SETFD, 0), 0);
      cli.out_fd = pipe_fds[1];
      close(pipe_fds[0]);  // nobody reads
    }
    const pid_t pid = Start(cli);
    if (c.closed_pipe) close(pipe_fds[1]);
    ASSERT_GT(pid, 0);
    pid_t compressor = -1;
    if (!c.closed_pipe) {
      compressor = CompressorPid(1);
      ASSERT_GT(compressor, 0);
      ASSERT_TRUE(WaitFor([&] { return !fs::is_empty(temp_); }, std::chrono::seconds(30)));
      ASSERT_EQ(kill(pid, c.signal), 0);
    }
    const Exit exit = WaitExit(pid);
    EXPECT_TRUE(exit.exited) << "ended by signal " << exit.status << " itself";
    EXPECT_EQ(exit.status, 128 + c.signal);
    EXPECT_TRUE(fs::is_empty(temp_)) << "a work folder was left";
    if (compressor > 0) {
      EXPECT_NE(kill(compressor, 0), 0) << "the compressor outlived the batch";
    }
    EXPECT_EQ(fs::exists(first_out), c.closed_pipe);
    EXPECT_FALSE(fs::exists(roms_ / "second_k.nes"));
    const std::vector<std::string> runs = ReadLines(runs_);
    // The compressor that hung was run 1; with the closed pipe the second
    // file's run starts only if the worker took it before the failed write.
    if (c.closed_pipe) {
      EXPECT_TRUE(runs.size() == 1u || runs.size() == 2u) << runs.size();
    } else {
      EXPECT_EQ(runs.size(), 1u);
    }
    for (const std::string& run : runs) EXPECT_NE(kill(static_cast<pid_t>(std::stol(run)), 0), 0) << run;
  }
}

TEST_F(Ending, OutputThatCannotBeWrittenIsReported) {
  const std::string rom = AddRom("game.nes", MakeRom({.prg_count = 1}));
  const struct {
    std::vector<std::string> args;
    bool packs;
  } cases[] = {
      {{"--apack", testing::TestApackPath(), rom}, true},
      {{"--help"}, false},
      {{"--version"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    fs::remove(roms_ / "game_k.nes");
    Child cli = Cli(c.args);
    cli.out_file = "/dev/full";
    cli.err_file = scratch_.path() / "cli.err";
    const Finished done = RunToEnd(cli);
    EXPECT_EQ(done.status, 1);
    // A pack's summary comes first on standard error; the write error is the last line.
    EXPECT_TRUE(done.err.ends_with("quillfold-cli: cannot write to standard output: No space left on device\n"))
        << done.err;
    EXPECT_EQ(done.err.starts_with("quillfold-cli: 1 packed, 0 refused"), c.packs) << done.err;
    EXPECT_EQ(fs::exists(roms_ / "game_k.nes"), c.packs);
  }
}

TEST_F(Ending, TimeLimitStopsTheCompressorAndSaysSo) {
  const std::string rom = AddRom("game.nes", MakeRom({.prg_count = 1}));
  const std::string out = (roms_ / "game_k.nes").string();
  const std::string packed = std::to_string(CopyModePacked(MakeRom({.prg_count = 1})).size());
  const std::string limit_line = "The compressor " + FaultApackPath() + " ran longer than its time limit of 1 s and was stopped";
  const struct {
    std::vector<std::string> limit;
    const char* mode;  // of the compressor's first run
    int status;
    std::vector<std::string> lines;  // empty: only checked to be a usage error
  } cases[] = {
      {{"--time-limit", "1"}, "hang", 1, {limit_line, "Unable to pack " + rom}},
      {{"--time-limit=1"}, "slow:1500", 1, {limit_line, "Unable to pack " + rom}},
      {{"--time-limit", "0"}, "slow:1500", 0, {"Compressed NES file " + out + " down to " + packed + " bytes."}},
      {{"--time-limit", "5"}, "copy", 0, {"Compressed NES file " + out + " down to " + packed + " bytes."}},
      {{"--time-limit"}, "copy", 2, {}},
      {{"--time-limit", "-1"}, "copy", 2, {}},
      {{"--time-limit", "1s"}, "copy", 2, {}},
      {{"--time-limit="}, "copy", 2, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.limit));
    fs::remove(runs_);
    fs::remove(out);
    std::vector<std::string> args = c.limit;
    args.insert(args.end(), {"--apack", FaultApackPath(), rom});
    Child cli = Cli(args);
    cli.env["QF_FAULT_MODE"] = c.mode;
    cli.env["QF_FAULT_AT"] = "1";
    const Finished done = RunToEnd(cli);
    EXPECT_EQ(done.status, c.status) << done.out << done.err;
    if (c.status == 2) {
      EXPECT_TRUE(done.err.starts_with("quillfold-cli: option '--time-limit' ")) << done.err;
      continue;
    }
    EXPECT_EQ(done.lines, c.lines) << done.err;
    EXPECT_TRUE(fs::is_empty(temp_));
    const std::vector<std::string> runs = ReadLines(runs_);
    ASSERT_FALSE(runs.empty());
    EXPECT_NE(kill(static_cast<pid_t>(std::stol(runs[0])), 0), 0) << "the stopped compressor is still there";
  }
}

TEST_F(Ending, ControlCharactersInNamesAreShownEscaped) {
  const struct {
    std::string name;
    std::string shown;
  } cases[] = {
      {"two\nCompressed NES file fake_k.nes down to 1 bytes.", "two\\nCompressed NES file fake_k.nes down to 1 bytes."},
      {"cr\rUnable to pack", "cr\\rUnable to pack"},
      {"esc\x1b[2Jclear\x07", "esc\\x1b[2Jclear\\x07"},
      {"tab\tdel\x7f", "tab\\tdel\\x7f"},
      {"c1 \xc2\x9b" "31m", "c1 \\xc2\\x9b31m"},
      {"bad utf8 \xff\xfe", "bad utf8 \\xff\\xfe"},
      {"caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x8e\xae", "caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x8e\xae"},
      {"win\\dows", "win\\dows"},
  };
  std::vector<std::string> args = {"--apack", testing::TestApackPath()};
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    EXPECT_EQ(cli::ShownInTerminal(c.name), c.shown) << c.shown;
    const std::string rom = AddRom(c.name + ".nes", MakeRom({.prg_count = 1}));
    args.push_back(rom);
    expected.push_back("Compressed NES file " + cli::ShownInTerminal((roms_ / (c.name + "_k.nes")).string()) +
                       " down to " + std::to_string(CopyModePacked(MakeRom({.prg_count = 1})).size()) +
                       " bytes.");
  }
  const Finished done = RunToEnd(Cli(args));
  EXPECT_EQ(done.status, 0) << done.err;
  EXPECT_EQ(done.lines, expected);
  for (const auto& c : cases) EXPECT_TRUE(fs::exists(roms_ / (c.name + "_k.nes"))) << c.shown;
}

}  // namespace
}  // namespace quillfold::faults
