// What the compressor starts ends with it: a wrapper script given as the
// compressor may start processes of its own, and those are ended when the
// wrapper exits, runs out of time or the batch is stopped. Our apack works
// when such a wrapper runs it as its child, and still ends when quillfold
// dies. What the compressor says on its standard error when it fails is in
// the line that names it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>

#include "tests/faults/faults.h"

namespace quillfold::faults {
namespace {

using testing::MakeRom;
using testing::ReadLines;
using testing::WriteFile;

// True while process `pid` runs (a zombie has ended).
bool Running(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return false;
  const std::size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// The process id written in `path`, 0 until there is one.
pid_t PidIn(const fs::path& path) {
  const std::vector<std::string> lines = ReadLines(path);
  return lines.empty() || lines[0].empty() ? 0 : static_cast<pid_t>(std::stol(lines[0]));
}

class WrappedCompressor : public ::testing::Test {
 protected:
  WrappedCompressor() {
    fs::create_directories(roms_);
    fs::create_directories(temp_);
    WriteFile(rom_, MakeRom({.prg_count = 1, .chr_count = 1}));
  }

  // A shell script that stands for the compressor; `body` runs with the
  // packer's two arguments, and may use $CHILD (a file for a pid), $COPY
  // (the test compressor) and $APACK (our apack).
  std::string Script(const std::string& body) const {
    const fs::path path = scratch_.path() / "wrap.sh";
    {
      std::ofstream script(path);
      script << "#!/bin/sh\n"
             << "CHILD='" << child_pid_.string() << "'\n"
             << "COPY='" << testing::TestApackPath() << "'\n"
             << "APACK='" << RealApackPath() << "'\n"
             << body << "\n";
    }
    fs::permissions(path, fs::perms::owner_all);
    return path.string();
  }

  Child Cli(const std::string& compressor, std::vector<std::string> options = {}) const {
    Child child{.program = CliPath(),
                .args = {"--apack", compressor},
                .env = {{"TEMP", temp_.string()}},
                .cwd = scratch_.path().string(),
                .out_file = scratch_.path() / "cli.out"};
    child.args.insert(child.args.end(), options.begin(), options.end());
    child.args.push_back(rom_.string());
    return child;
  }

  testing::ScratchDir scratch_;
  const fs::path roms_ = scratch_.path() / "roms";
  const fs::path temp_ = scratch_.path() / "temp";
  const fs::path rom_ = roms_ / "a.nes";
  const fs::path out_ = roms_ / "a_k.nes";
  const fs::path child_pid_ = scratch_.path() / "child.pid";
};

TEST_F(WrappedCompressor, WhatItStartedEndsWithIt) {
  // Each wrapper leaves a sleeping child behind; then it hangs or packs.
  const std::string leave_child = "sleep 300 & echo $! > \"$CHILD\"\n";
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> options;
    int stop_signal;  // sent to the CLI once the child runs, 0 for none
    int status;       // of the CLI
  };
  const Case cases[] = {
      {"the wrapper packs and exits", leave_child + "\"$COPY\" \"$@\"", {}, 0, 0},
      {"the wrapper runs out of time", leave_child + "sleep 300", {"--time-limit", "1"}, 0, 1},
      {"the batch is stopped", leave_child + "sleep 300", {}, SIGTERM, 128 + SIGTERM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(child_pid_);
    fs::remove(out_);
    const pid_t cli = Start(Cli(Script(c.body), c.options));
    ASSERT_GT(cli, 0);
    ASSERT_TRUE(WaitFor([&] { return PidIn(child_pid_) != 0; }, std::chrono::seconds(20)));
    const pid_t child = PidIn(child_pid_);
    if (c.stop_signal != 0) {
      ASSERT_TRUE(WaitFor([&] { return Running(child); }, std::chrono::seconds(5)));
      ASSERT_EQ(kill(cli, c.stop_signal), 0);
    }
    EXPECT_EQ(Wait(cli), c.status);
    EXPECT_EQ(fs::exists(out_), c.status == 0);
    EXPECT_TRUE(WaitFor([&] { return !Running(child); }, std::chrono::seconds(5)))
        << "the wrapper's child " << child << " outlived the run";
    if (Running(child)) kill(child, SIGKILL);
  }
}

TEST_F(WrappedCompressor, ItsMessageIsInTheFailureLine) {
  struct Case {
    const char* body;
    const char* ending;  // what follows "The compressor WRAPPER "
  };
  const Case cases[] = {
      {"echo 'apack: /tmp/x.ap: No space left on device' >&2; exit 1",
       "exited with status 1: apack: /tmp/x.ap: No space left on device"},
      {"printf '\\n  \\nfirst line\\nsecond line\\n' >&2; exit 4", "exited with status 4: first line"},
      {"echo 'about to crash' >&2; kill -SEGV $$", "was ended by signal 11 (Segmentation fault): about to crash"},
      {"exit 3", "exited with status 3"},
      {"head -c 100000 /dev/zero | tr '\\0' x >&2; exit 5", nullptr},  // a flood is cut, and the run still ends
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const std::string wrapper = Script(c.body);
    const Finished done = RunToEnd(Cli(wrapper));
    EXPECT_EQ(done.status, 1);
    ASSERT_EQ(done.lines.size(), 2u) << done.out;
    if (c.ending != nullptr) {
      EXPECT_EQ(done.lines[0], "The compressor " + wrapper + " " + c.ending);
    } else {
      EXPECT_TRUE(done.lines[0].starts_with("The compressor " + wrapper + " exited with status 5: xxx"));
      EXPECT_LE(done.lines[0].size(), 8192u);
    }
    EXPECT_EQ(done.lines[1], "Unable to pack " + rom_.string());
    EXPECT_EQ(done.err.find("No space"), std::string::npos) << "said on the terminal, not in the log";
  }
}

TEST_F(WrappedCompressor, OurApackRunsUnderAWrapperAndEndsWithQuillfold) {
  if (RealApackPath().empty()) GTEST_SKIP() << "this build has no apack";
  // Run as the wrapper's child, not in its place.
  const Finished packed = RunToEnd(Cli(Script("\"$APACK\" \"$@\"; exit $?")));
  EXPECT_EQ(packed.status, 0) << packed.out;
  ASSERT_EQ(packed.lines.size(), 1u) << packed.out;
  EXPECT_TRUE(packed.lines[0].starts_with("Compressed NES file " + out_.string())) << packed.lines[0];

  // A run of many seconds (8 MB of noise in place of the block), through a
  // wrapper that stays when quillfold is killed: apack ends all the same.
  const fs::path noise = scratch_.path() / "noise.bin";
  {
    std::mt19937 random(7);
    testing::Bytes bytes(8u << 20);
    for (auto& byte : bytes) byte = static_cast<std::uint8_t>(random());
    WriteFile(noise, bytes);
  }
  const pid_t cli = Start(Cli(Script("\"$APACK\" '" + noise.string() + "' \"$2\" & echo $! > \"$CHILD\"; wait $!")));
  ASSERT_GT(cli, 0);
  ASSERT_TRUE(WaitFor([&] { return PidIn(child_pid_) != 0; }, std::chrono::seconds(20)));
  const pid_t apack = PidIn(child_pid_);
  // Killed once apack watches quillfold: the thread that does so has started.
  ASSERT_TRUE(WaitFor([&] { return ThreadsOf(apack) >= 2; }, std::chrono::seconds(20)))
      << "apack never started to watch quillfold";
  ASSERT_TRUE(Running(apack)) << "apack did not start its work";
  ASSERT_EQ(kill(cli, SIGKILL), 0);
  EXPECT_EQ(Wait(cli), 128 + SIGKILL);
  EXPECT_TRUE(WaitFor([&] { return !Running(apack); }, std::chrono::seconds(5))) << "apack outlived quillfold";
  if (Running(apack)) kill(apack, SIGKILL);
}

}  // namespace
}  // namespace quillfold::faults
