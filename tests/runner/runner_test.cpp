// The runner: work-file names, the command line, the private work folder, and
// launching and waiting for the compressor.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "runner/runner.h"
#include "tests/support/support.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace quillfold::testing {
namespace {

namespace fs = std::filesystem;
using runner::Runner;
using runner::RunnerOptions;

TEST(CommandLine, QuotesBothPaths) {
  EXPECT_EQ(runner::ApackCommandLine(R"(C:\Temp\__nes_file__.prg)", R"(C:\Temp\__nes_file_prg__.ap)"),
            R"(apack "C:\Temp\__nes_file__.prg" "C:\Temp\__nes_file_prg__.ap")");
  EXPECT_EQ(runner::ApackCommandLine("/my tmp/a b", "/my tmp/c"), R"(apack "/my tmp/a b" "/my tmp/c")");
}

TEST(CommandLine, SplitsAtSpacesOutsideQuotes) {
  using Words = std::vector<std::string>;
  EXPECT_EQ(runner::SplitCommandLine(R"(apack "/a b/c" "/d")"), (Words{"apack", "/a b/c", "/d"}));
  EXPECT_EQ(runner::SplitCommandLine("apack  x   y"), (Words{"apack", "x", "y"}));
  EXPECT_EQ(runner::SplitCommandLine(R"x(apack "" "it's; $(x)")x"), (Words{"apack", "", "it's; $(x)"}));
  EXPECT_EQ(runner::SplitCommandLine(R"(apack "open)"), std::nullopt);
}

TEST(WorkFiles, FixedNamesJoinedAsGiven) {
  const char sep = fs::path::preferred_separator == '\\' ? '\\' : '/';
  const std::string dir = "base";
  const runner::WorkFiles files = runner::WorkFilesIn(dir);
  EXPECT_EQ(files.prg_source, dir + sep + "__nes_file__.prg");
  EXPECT_EQ(files.chr_source, dir + sep + "__nes_file__.chr");
  EXPECT_EQ(files.prg_packed, dir + sep + "__nes_file_prg__.ap");
  EXPECT_EQ(files.chr_packed, dir + sep + "__nes_file_chr__.ap");
  // A directory that already ends in a separator gets a second one.
  EXPECT_EQ(runner::WorkFilesIn(dir + sep).prg_source, dir + sep + sep + "__nes_file__.prg");
}

#ifndef _WIN32
TEST(TempDirectory, TempThenTmpdirThenSlashTmp) {
  const ScratchDir scratch;
  const std::string t1 = (scratch.path() / "t1").string();
  const std::string t2 = (scratch.path() / "t2").string();
  const std::string spaced = (scratch.path() / "with space").string() + "/";
  // Relative folders are made in the folder the program started in, under
  // names of this process's, so that two runs of the test at once (from one
  // build tree) keep out of each other's way.
  const std::string cwd = fs::current_path().string();
  const std::string own = std::to_string(getpid());
  const std::string rel = "rel-" + own, dash_tmp = "-tmp-" + own, dash = "-" + own;
  for (const std::string& dir : {t1, t2, spaced, cwd + "/" + rel + "/tmp", cwd + "/" + dash_tmp, cwd + "/" + dash}) {
    fs::create_directories(dir);
  }
  struct Case {
    std::string temp;
    std::string tmpdir;
    std::string expected;
    std::string notice;
  };
  const std::string missing = (scratch.path() / "missing").string();
  // A folder that is there, but whose path the compressor's command line cannot carry.
  const std::string quoted = (scratch.path() / "a \" b").string();
  fs::create_directories(quoted);
  const Case cases[] = {
      {t1, t2, t1, ""},
      {"", t2, t2, ""},
      {"", "", "/tmp", ""},
      {spaced, "", spaced, ""},
      // Relative values are taken from the folder the program started in.
      {rel + "/tmp", t2, cwd + "/" + rel + "/tmp", ""},
      {"", dash_tmp, cwd + "/" + dash_tmp, ""},
      {dash, "", cwd + "/" + dash, ""},
      // One that is not a folder gives way to the system's, and the notice says so.
      {missing, t2, "/tmp", "TEMP is set to " + missing + ", which is not a folder; work files go to /tmp instead."},
      {"", "no/such", "/tmp", "TMPDIR is set to no/such, which is not a folder; work files go to /tmp instead."},
      {quoted, t2, "/tmp", "TEMP is set to " + quoted + ", whose path holds a double quote; work files go to /tmp instead."},
      {"", quoted, "/tmp", "TMPDIR is set to " + quoted + ", whose path holds a double quote; work files go to /tmp instead."},
  };
  for (const Case& c : cases) {
    const ScopedEnv temp("TEMP", c.temp);
    const ScopedEnv tmpdir("TMPDIR", c.tmpdir);
    EXPECT_EQ(runner::sTempDirectory(), c.expected) << c.temp << " " << c.tmpdir;
    EXPECT_EQ(runner::TempDirectoryNotice(), c.notice) << c.temp << " " << c.tmpdir;
  }
  for (const std::string& made : {rel + "/tmp", rel, dash_tmp, dash}) fs::remove(cwd + "/" + made);
}

TEST(PrivateDirectory, OwnerOnlyUniqueAndRemovedAtTheEnd) {
  const ScratchDir scratch;
  std::string first_dir;
  {
    Runner first({.temp_dir = scratch.path().string()});
    Runner second({.temp_dir = scratch.path().string()});
    std::string why;
    const auto files = first.work_files(&why);
    ASSERT_TRUE(files) << why;
    ASSERT_TRUE(second.work_files(&why)) << why;
    first_dir = first.work_dir();
    EXPECT_NE(first_dir, second.work_dir());
    EXPECT_EQ(fs::path(first_dir).parent_path(), scratch.path());
    EXPECT_EQ(fs::path(files->prg_source).parent_path(), fs::path(first_dir));
    struct stat info {};
    ASSERT_EQ(stat(first_dir.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    WriteFile(files->prg_packed, {1, 2});
    // Asking again gives the same folder.
    EXPECT_EQ(first.work_files(&why)->prg_source, files->prg_source);
  }
  EXPECT_FALSE(fs::exists(first_dir));
  EXPECT_TRUE(fs::is_empty(scratch.path()));
}
#endif

#ifndef _WIN32
TEST(FindApack, TakesAProgramOnlyWhenItAnswersAsOurs) {
  const ScratchDir scratch;
  struct Case {
    const char* name;
    std::string script;  // empty: the program named is used as it is
    std::string program;
    bool ours;
  };
  const Case cases[] = {
      {"ours", "echo 'apack 0.1.0 (quillfold)'", "", true},
      {"atool's", "echo 'apack (atool) 0.39.0'; echo 'Copyright'", "", false},
      {"ours, but failing", "echo 'apack 0.1.0 (quillfold)'; exit 1", "", false},
      {"silent", "exit 0", "", false},
      {"our name on a later line", "echo 'other 1.0'; echo 'apack 0.1.0 (quillfold)'", "", false},
      {"the test compressor", "", TestApackPath(), true},
      {"the real apack", "", QF_REAL_APACK_PATH, true},
  };
  for (const Case& c : cases) {
    std::string program = c.program;
    if (program.empty()) {
      program = scratch / (std::string(c.name) + ".sh");
      const std::string text = "#!/bin/sh\n" + c.script + "\n";
      WriteFile(program, Bytes(text.begin(), text.end()));
      fs::permissions(program, fs::perms(0755));
    }
    EXPECT_EQ(runner::AnswersAsOurApack(program), c.ours) << c.name;
  }
}
#endif

class Launch : public ::testing::Test {
 protected:
  ScratchDir scratch_;
  std::string Src() {
    const std::string path = scratch_ / "in put";
    if (!fs::exists(path)) WriteFile(path, {1, 2, 3});
    return path;
  }
  std::string Command() { return runner::ApackCommandLine(Src(), scratch_ / "out"); }
};

TEST_F(Launch, ReturnsTheCompressorsExitStatus) {
  struct Case {
    const char* mode;
    int status;
  };
  const Case cases[] = {{"copy", 0}, {"fail", 3}, {"crash", -1}, {"kill", -1}};
  Runner runner({.apack = TestApackPath()});
  for (const Case& c : cases) {
    const ScopedEnv mode("QF_TEST_APACK", c.mode);
    EXPECT_EQ(runner.ShellandWait(Command(), 0), c.status) << c.mode;
  }
  EXPECT_EQ(runner.ShellandWait("apack onlyone", 0), 2);
  EXPECT_EQ(runner.ShellandWait(R"(apack "unbalanced)", 0), -1);
}

TEST_F(Launch, MissingProgramReturnsAtOnce) {
  Runner runner({.apack = scratch_ / "absent"});
  EXPECT_EQ(runner.ShellandWait(Command(), 0), -1);
  EXPECT_FALSE(runner.RunApack(Src(), scratch_ / "out"));
  EXPECT_FALSE(fs::exists(scratch_ / "out"));
  EXPECT_EQ(runner.ShellandWait("no-such-program-anywhere x y", 0), -1);
}

TEST_F(Launch, PathsReachTheProgramAsTheyAre) {
  const std::string odd = scratch_ / "it's $(touch pwned); `x` & y.nes";
  WriteFile(odd, {9});
  const fs::path log = scratch_.path() / "runs.log";
  const ScopedEnv log_env("QF_TEST_APACK_LOG", log.string());
  Runner runner({.apack = TestApackPath()});
  ASSERT_TRUE(runner.RunApack(odd, scratch_ / "-out"));
  EXPECT_EQ(ReadLines(log), std::vector<std::string>{"2\t" + odd + "\t" + (scratch_ / "-out") + "\t1"});
  EXPECT_FALSE(fs::exists("pwned"));
  EXPECT_FALSE(fs::exists(scratch_ / "pwned"));
}

TEST_F(Launch, ServicesEventsWhileWaitingWithoutSpinning) {
  const ScopedEnv mode("QF_TEST_APACK", "slow:300");
  int calls = 0;
  Runner runner({.apack = TestApackPath(), .service_events = [&] { ++calls; }});
  EXPECT_EQ(runner.ShellandWait(Command(), 0), 0);
  // Between calls the wait blocks on the child for up to 5 ms; a spinning
  // loop would call the hook hundreds of thousands of times.
  EXPECT_GE(calls, 2);
  EXPECT_LT(calls, 1000);
}

// However soon the compressor ends, its run services the events at least
// once: a drop made on a window during any pack is taken.
TEST_F(Launch, ServicesEventsAtLeastOnceHoweverSoonTheRunEnds) {
  int calls = 0;
  Runner runner({.apack = TestApackPath(), .service_events = [&] { ++calls; }});
  for (const char* mode : {"copy", "fail", "crash"}) {
    const ScopedEnv env("QF_TEST_APACK", mode);
    for (int run = 0; run < 5; ++run) {
      calls = 0;
      (void)runner.ShellandWait(Command(), 0);
      ASSERT_GE(calls, 1) << mode << ", run " << run;
    }
  }
}

// The compressors still running are ended on request, from inside a wait
// (a window's session end comes while it services its events) and from
// another thread; each of those runs fails, naming the compressor. (The
// time limit only keeps a broken test from hanging.)
TEST_F(Launch, EndRunningCompressorsEndsEveryRunningOne) {
  const ScopedEnv mode("QF_TEST_APACK", "hang");
  constexpr int kLimit = 60;
  const std::string stopped = "The compressor " + TestApackPath() + " ran longer than its time limit";
  {
    Runner runner({.apack = TestApackPath(), .service_events = [] { runner::EndRunningCompressors(); }});
    EXPECT_NE(runner.ShellandWait(Command(), kLimit), 0);
    EXPECT_TRUE(runner.failure().starts_with("The compressor " + TestApackPath())) << runner.failure();
    EXPECT_FALSE(runner.failure().starts_with(stopped)) << runner.failure();
  }
  constexpr int kRuns = 3;
  std::mutex mutex;
  std::condition_variable changed;
  int waiting = 0;
  std::vector<std::string> failures(kRuns);
  std::vector<int> statuses(kRuns, 0);
  const std::string source = Src();
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kRuns; ++i) {
      threads.emplace_back([&, i] {
        bool counted = false;
        Runner runner({.apack = TestApackPath(), .service_events = [&] {
                         if (std::exchange(counted, true)) return;
                         const std::lock_guard lock(mutex);
                         ++waiting;
                         changed.notify_all();
                       }});
        const std::string command =
            runner::ApackCommandLine(source, scratch_ / ("out" + std::to_string(i)));
        statuses[static_cast<std::size_t>(i)] = runner.ShellandWait(command, kLimit);
        failures[static_cast<std::size_t>(i)] = runner.failure();
      });
    }
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(kLimit), [&] { return waiting == kRuns; }));
    lock.unlock();
    runner::EndRunningCompressors();
  }
  for (int i = 0; i < kRuns; ++i) {
    EXPECT_NE(statuses[static_cast<std::size_t>(i)], 0) << i;
    EXPECT_FALSE(failures[static_cast<std::size_t>(i)].starts_with(stopped)) << failures[static_cast<std::size_t>(i)];
  }
}

TEST_F(Launch, CancelAndTimeLimitEndTheCompressor) {
  const ScopedEnv mode("QF_TEST_APACK", "hang");
  std::atomic<bool> cancel{false};
  Runner cancelled({.apack = TestApackPath(), .service_events = [&] { cancel = true; }, .cancel = &cancel});
  EXPECT_EQ(cancelled.ShellandWait(Command(), 0), -1);
  Runner limited({.apack = TestApackPath()});
  EXPECT_EQ(limited.ShellandWait(Command(), 1), -1);
  EXPECT_EQ(limited.failure(), "The compressor " + TestApackPath() +
                                   " ran longer than its time limit of 1 s and was stopped");
}

TEST_F(Launch, RunApackKeepsToTheTimeLimitOfItsOptions) {
  const ScopedEnv mode("QF_TEST_APACK", "hang");
  // Should the limit be ignored, the hook cancels the run after a minute, so
  // that the test fails rather than hangs.
  std::atomic<bool> cancel{false};
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  Runner runner({.apack = TestApackPath(),
                 .service_events = [&] { cancel = cancel || std::chrono::steady_clock::now() > give_up; },
                 .cancel = &cancel,
                 .time_limit = std::chrono::seconds(1)});
  EXPECT_FALSE(runner.RunApack(Src(), scratch_ / "out"));
  EXPECT_FALSE(cancel.load()) << "the time limit never fired";
  EXPECT_EQ(runner.failure(), "The compressor " + TestApackPath() +
                                  " ran longer than its time limit of 1 s and was stopped");
  EXPECT_GT(RunnerOptions{}.time_limit.count(), 0) << "runs are limited unless told otherwise";
}

TEST_F(Launch, FailuresNameTheCompressorAndHowItEnded) {
  struct Case {
    const char* mode;
    std::string failure;  // after the program's name
  };
  const Case cases[] = {
      {"copy", ""},
      {"fail", " exited with status 3"},
#ifdef _WIN32
      {"crash", " was ended by exception 0xC0000005"},
#else
      {"crash", " was ended by signal 11 (Segmentation fault)"},
      {"kill", " was ended by signal 9 (Killed)"},
#endif
  };
  Runner runner({.apack = TestApackPath()});
  for (const Case& c : cases) {
    const ScopedEnv mode("QF_TEST_APACK", c.mode);
    runner.RunApack(Src(), scratch_ / "out");
    EXPECT_EQ(runner.failure(), c.failure.empty() ? "" : "The compressor " + TestApackPath() + c.failure) << c.mode;
  }
  Runner missing({.apack = scratch_ / "absent"});
  EXPECT_FALSE(missing.RunApack(Src(), scratch_ / "out"));
  EXPECT_TRUE(missing.failure().starts_with("The compressor " + (scratch_ / "absent") + " could not be started: "))
      << missing.failure();
}

}  // namespace
}  // namespace quillfold::testing
