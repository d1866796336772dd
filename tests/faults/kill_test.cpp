// quillfold-cli killed with SIGKILL at random moments of a batch never leaves
// a half-written packed ROM: each output path holds its earlier file or the
// complete packed ROM, and what a killed run leaves in the temporary
// directory does not stop the next run, which removes it. The kill moments
// are fractions of a batch's span drawn from a seed; the seed and the span
// are printed, and QF_FAULTS_SEED and QF_FAULTS_SPAN_US replay them.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <random>
#include <thread>

#include "tests/faults/faults.h"

namespace quillfold::faults {
namespace {

using testing::MakeRom;
using testing::WriteFile;

// A whole number from the environment variable `name`: nullopt when it is
// unset or empty; `valid` false when it holds anything but digits.
std::optional<std::uint64_t> NumberFromEnv(const char* name, bool* valid) {
  *valid = true;
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return std::nullopt;
  std::uint64_t value = 0;
  const char* end = text + std::strlen(text);
  const auto [stop, error] = std::from_chars(text, end, value);
  if (error != std::errc() || stop != end) {
    *valid = false;
    return std::nullopt;
  }
  return value;
}

// Where in a batch each of `runs` kills lands, in millionths of the batch's
// span (up to 1.1 of it, so that some kills come after the end), drawn from
// `seed` alone: the same seed gives the same moments on any machine.
std::vector<std::uint32_t> KillMoments(std::uint64_t seed, int runs) {
  std::mt19937_64 random(seed);
  std::uniform_int_distribution<std::uint32_t> pick(0, 1'100'000);
  std::vector<std::uint32_t> moments;
  for (int run = 0; run < runs; ++run) moments.push_back(pick(random));
  return moments;
}

TEST(KillMoments, ASeedGivesTheSameMomentsEveryTime) {
  for (const std::uint64_t seed : {0ull, 1ull, 42ull, 18446744073709551615ull}) {
    const std::vector<std::uint32_t> moments = KillMoments(seed, 200);
    EXPECT_EQ(KillMoments(seed, 200), moments) << seed;
    EXPECT_EQ(KillMoments(seed, 30), std::vector<std::uint32_t>(moments.begin(), moments.begin() + 30)) << seed;
    EXPECT_NE(KillMoments(seed + 1, 200), moments) << seed;
    EXPECT_LE(*std::max_element(moments.begin(), moments.end()), 1'100'000u);
  }
}

TEST(KillMoments, SeedAndSpanComeFromTheEnvironment) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> value;
    bool valid;
  };
  const Case cases[] = {
      {"", std::nullopt, true},           {"123", 123, true},
      {"18446744073709551615", 18446744073709551615ull, true},
      {"12x", std::nullopt, false},       {"-1", std::nullopt, false},
      {" 7", std::nullopt, false},        {"99999999999999999999", std::nullopt, false},
  };
  for (const Case& c : cases) {
    const testing::ScopedEnv env("QF_FAULTS_TEST_NUMBER", c.text);
    bool valid = false;
    EXPECT_EQ(NumberFromEnv("QF_FAULTS_TEST_NUMBER", &valid), c.value) << c.text;
    EXPECT_EQ(valid, c.valid) << c.text;
  }
}

std::size_t CountNamed(const fs::path& dir, const std::string& part) {
  std::size_t count = 0;
  for (const std::string& name : Listing(dir)) if (name.find(part) != std::string::npos) ++count;
  return count;
}

class KillMidPack : public ::testing::Test {
 protected:
  using File = BatchFile;

  KillMidPack() {
    // Compressors orphaned by a killed CLI come to us, so that they can be
    // waited for before the scratch folder goes.
    (void)prctl(PR_SET_CHILD_SUBREAPER, 1);
    fs::create_directories(roms_);
    fs::create_directories(temp_);
    bool valid = true;
    seed_ = NumberFromEnv("QF_FAULTS_SEED", &valid).value_or(std::random_device{}());
    EXPECT_TRUE(valid) << "QF_FAULTS_SEED is not a whole number: " << std::getenv("QF_FAULTS_SEED");
    span_override_ = NumberFromEnv("QF_FAULTS_SPAN_US", &valid);
    EXPECT_TRUE(valid) << "QF_FAULTS_SPAN_US is not a whole number: " << std::getenv("QF_FAULTS_SPAN_US");
    RecordProperty("seed", std::to_string(seed_));
  }

  // The span kills spread over: QF_FAULTS_SPAN_US when given, else the
  // time `measured` here. Printed with the seed, the two replay the run.
  std::chrono::microseconds Span(std::chrono::microseconds measured) {
    const std::chrono::microseconds span =
        span_override_ ? std::chrono::microseconds(static_cast<std::int64_t>(*span_override_)) : measured;
    replay_ = "QF_FAULTS_SEED=" + std::to_string(seed_) + " QF_FAULTS_SPAN_US=" + std::to_string(span.count());
    std::cout << "kill moments: seed " << seed_ << ", batch span " << span.count() << " us (" << replay_
              << " replays them)\n";
    RecordProperty("span_us", std::to_string(span.count()));
    return span;
  }

  ~KillMidPack() override {
    int status = 0;
    while (waitpid(-1, &status, 0) > 0 || errno == EINTR) {
    }
  }

  void AddRom(const std::string& name, const Bytes& rom) {
    File file{(roms_ / (name + ".nes")).string(), (roms_ / (name + "_k.nes")).string(), rom,
              testing::EarlierPackedRom(200, static_cast<std::uint8_t>(name[0]))};
    WriteFile(file.in, file.rom);
    files_.push_back(std::move(file));
  }

  Child Cli(std::vector<std::string> options) const {
    Child child{.args = std::move(options),
                .env = {{"TEMP", temp_.string()}},
                .cwd = scratch_.path().string(),
                .out_file = scratch_.path() / "cli.out"};
    for (const File& file : files_) child.args.push_back(file.in);
    return child;
  }

  void PutEarlier() const {
    for (const File& file : files_) WriteFile(file.out, file.earlier);
  }

  // Reaps the compressors a killed CLI left behind that have ended since.
  static void ReapOrphans() {
    int status = 0;
    while (waitpid(-1, &status, WNOHANG) > 0) {
    }
  }

  // How long a whole batch takes here, so that kills spread over all of it.
  std::chrono::microseconds TimeOneBatch(const Child& child) const {
    const auto start = std::chrono::steady_clock::now();
    const Finished done = RunToEnd(child);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(done.status, 0) << done.out << done.err;
    return std::chrono::duration_cast<std::chrono::microseconds>(took);
  }

  // Starts the batch and kills it after a random part of `span`. True when
  // the kill came before the batch ended.
  bool RunAndKill(const Child& child, std::chrono::microseconds span, std::uint32_t moment,
                  std::chrono::microseconds* delay) {
    *delay = std::chrono::microseconds(span.count() * std::int64_t{moment} / 1'000'000);
    const pid_t pid = Start(child);
    EXPECT_GT(pid, 0);
    if (pid <= 0) return false;
    std::this_thread::sleep_for(*delay);
    (void)kill(pid, SIGKILL);
    const int status = Wait(pid);
    ReapOrphans();
    return status == 128 + SIGKILL;
  }

  // After a fresh run on the same temporary directory every file packs, and
  // that run leaves no folder of its own behind.
  void ExpectANewRunPacks(const std::vector<std::string>& options,
                          const std::function<std::string(const File&)>& problem) {
    const std::size_t stale_dirs = CountNamed(temp_, "quillfold-");
    const std::size_t stale_parts = CountNamed(roms_, ".part-");
    std::cout << "left by killed runs: " << stale_dirs << " work folder(s) in the temporary directory, "
              << stale_parts << " partial output file(s) beside the inputs\n";
    PutEarlier();
    const Finished done = RunToEnd(Cli(options));
    EXPECT_EQ(done.status, 0) << done.out << done.err;
    for (const File& file : files_) EXPECT_EQ(problem(file), "") << file.out << " after a fresh run";
    // The fresh run removed what the killed ones left, and its own folder.
    EXPECT_EQ(CountNamed(temp_, "quillfold-"), 0u);
    EXPECT_EQ(CountNamed(roms_, ".part-"), 0u);
  }

  // The pid the fault compressor wrote as line `line` (1-based) of `runs`,
  // once it is there.
  static pid_t RunPid(const fs::path& runs, std::size_t line) {
    std::vector<std::string> lines;
    const bool there = WaitFor([&] { return (lines = testing::ReadLines(runs)).size() >= line; },
                               std::chrono::seconds(30));
    return there ? static_cast<pid_t>(std::stol(lines[line - 1])) : -1;
  }

  std::uint64_t seed_ = 0;
  std::optional<std::uint64_t> span_override_;
  std::string replay_;  // the environment that replays the kill moments
  testing::ScratchDir scratch_;
  const fs::path roms_ = scratch_.path() / "roms";
  const fs::path temp_ = scratch_.path() / "tmp";
  std::vector<File> files_;
};

TEST_F(KillMidPack, TestCompressorOutputIsEarlierOrWhole) {
  // Large files, so that some kills land while the work files or the packed
  // ROM are being written. (Banked packing is killed with the real compressor
  // below.)
  AddRom("large", MakeRom({.prg_count = 15, .chr_count = 16}));
  AddRom("medium", MakeRom({.prg_count = 8}));
  AddRom("small", MakeRom({.prg_count = 1, .chr_count = 1}));
  std::vector<Bytes> expected;
  for (const File& file : files_) expected.push_back(CopyModePacked(file.rom));

  // Every other run packs the three files at once, so that kills also land
  // while several packed ROMs are being written.
  Child one_by_one = Cli({"-j", "1", "--apack", testing::TestApackPath()});
  Child at_once = Cli({"-j", "3", "--apack", testing::TestApackPath()});
  for (Child* child : {&one_by_one, &at_once}) child->env["QF_TEST_APACK"] = "slow:1";
  const auto span = Span(TimeOneBatch(one_by_one));

  constexpr int kRuns = 200;
  const std::vector<std::uint32_t> moments = KillMoments(seed_, kRuns);
  int killed = 0;
  std::vector<int> replaced(files_.size(), 0);
  for (int run = 0; run < kRuns; ++run) {
    PutEarlier();
    std::chrono::microseconds delay{};
    killed += RunAndKill(run % 2 == 0 ? one_by_one : at_once, span, moments[static_cast<std::size_t>(run)], &delay)
                  ? 1
                  : 0;
    for (std::size_t i = 0; i < files_.size(); ++i) {
      const Bytes now = ReadIfThere(files_[i].out).value_or(Bytes{});
      if (now == expected[i]) {
        ++replaced[i];
        continue;
      }
      ASSERT_TRUE(now == files_[i].earlier)
          << files_[i].out << " is neither the earlier file nor the packed ROM after a kill at "
          << delay.count() << " us (run " << run << "; " << replay_ << " replays it): "
          << PackedRomProblem(now, files_[i].rom, false, &UndoCopyMode);
    }
  }
  std::cout << kRuns << " runs over " << span.count() << " us batches, " << killed
            << " killed before the end; outputs replaced:";
  for (std::size_t i = 0; i < files_.size(); ++i) std::cout << ' ' << replaced[i];
  std::cout << '\n';
  EXPECT_GT(killed, 0) << "no kill landed inside a batch";

  ExpectANewRunPacks({"--apack", testing::TestApackPath()}, [&](const File& file) {
    return Differs(file.out, CopyModePacked(file.rom));
  });
}

TEST_F(KillMidPack, RealCompressorOutputIsEarlierOrWhole) {
  if (RealApackPath().empty()) GTEST_SKIP() << "the build has no apack";
  AddRom("game", MakeRom({.prg_count = 16}));
  const File& file = files_[0];
  const std::vector<std::string> plain = {"--apack", RealApackPath()};
  const std::vector<std::string> trimmed = {"--trim", "--apack", RealApackPath()};
  const auto span = Span(std::max(TimeOneBatch(Cli(plain)), TimeOneBatch(Cli(trimmed))));

  // Each distinct complete output is checked once: layout and every stream
  // depacked by the real compressor back to its block.
  std::map<std::pair<bool, Bytes>, std::string> checked;
  const auto problem = [&](const Bytes& packed, bool trim) -> const std::string& {
    const auto key = std::make_pair(trim, packed);
    auto found = checked.find(key);
    if (found == checked.end()) {
      found = checked.emplace(key, PackedRomProblem(packed, file.rom, trim, &DepackWithApack)).first;
    }
    return found->second;
  };

  constexpr int kRuns = 30;
  const std::vector<std::uint32_t> moments = KillMoments(seed_, kRuns);
  int killed = 0;
  int replaced = 0;
  for (int run = 0; run < kRuns; ++run) {
    const bool trim = run % 2 == 1;
    PutEarlier();
    std::chrono::microseconds delay{};
    killed += RunAndKill(Cli(trim ? trimmed : plain), span, moments[static_cast<std::size_t>(run)], &delay) ? 1 : 0;
    const Bytes now = ReadIfThere(file.out).value_or(Bytes{});
    if (now == file.earlier) continue;
    ++replaced;
    ASSERT_EQ(problem(now, trim), "") << file.out << " after a kill at " << delay.count() << " us (run " << run
                                      << "; " << replay_ << " replays it, " << (trim ? "trimmed" : "banked") << ")";
  }
  std::cout << kRuns << " runs over " << span.count() << " us batches, " << killed
            << " killed before the end, output replaced " << replaced << " times\n";
  EXPECT_GT(killed, 0) << "no kill landed inside a batch";

  ExpectANewRunPacks(plain, [&](const File& f) { return problem(ReadIfThere(f.out).value_or(Bytes{}), false); });
}

TEST_F(KillMidPack, ANewRunRemovesWhatEndedRunsLeftAndNothingOfLiveOnes) {
  AddRom("game", MakeRom({.prg_count = 1}));
  const File& file = files_[0];
  const fs::path runs = scratch_.path() / "runs";
  Child hanging = Cli({"--apack", FaultApackPath()});
  hanging.env["QF_FAULT_MODE"] = "hang";
  hanging.env["QF_FAULT_RUNS"] = runs.string();

  // A run killed while its compressor hangs: its work folder stays behind.
  const pid_t dead = Start(hanging);
  ASSERT_GT(dead, 0);
  const pid_t dead_compressor = RunPid(runs, 1);
  ASSERT_GT(dead_compressor, 0);
  const std::string dead_tag = ProcessTag(dead);
  ASSERT_FALSE(dead_tag.empty());
  ASSERT_EQ(kill(dead, SIGKILL), 0);
  EXPECT_EQ(Wait(dead), 128 + SIGKILL);
  (void)kill(dead_compressor, SIGKILL);
  (void)Wait(dead_compressor);
  ASSERT_EQ(CountNamed(temp_, "quillfold-" + dead_tag + "-"), 1u);

  // A live run, hanging in the same temporary directory.
  hanging.out_file = scratch_.path() / "live.out";
  const pid_t live = Start(hanging);
  ASSERT_GT(live, 0);
  ASSERT_GT(RunPid(runs, 2), 0);
  const std::string live_tag = ProcessTag(live);
  ASSERT_EQ(CountNamed(temp_, "quillfold-" + live_tag + "-"), 1u);

  // Partial output files: a dead run's, a live run's, and names of no run.
  const std::string partial = file.out + ".part-";
  const std::vector<std::string> dead_partials = {partial + dead_tag + "-17-0",
                                                  (roms_ / ("other_k.nes.part-" + dead_tag + "-3-4")).string(),
                                                  (roms_ / ("other_u.nes.part-" + dead_tag + "-5-6")).string()};
  // Kept too: files of the dead run's shape whose names are none of our
  // outputs' (somebody else's file that happens to look like a partial one).
  const std::vector<std::string> kept_partials = {partial + live_tag + "-17-0",
                                                  partial + ProcessTag(getpid()) + "-17-0",
                                                  partial + dead_tag + "-not-ours",
                                                  partial + "12345",
                                                  partial + "x-y-z",
                                                  (roms_ / ("notes.txt.part-" + dead_tag + "-17-0")).string(),
                                                  (roms_ / ("game.nes.part-" + dead_tag + "-1-2")).string(),
                                                  (roms_ / ("save_k.sav.part-" + dead_tag + "-1-2")).string()};
  for (const std::string& path : kept_partials) WriteFile(path, {1});
  for (const std::string& path : dead_partials) WriteFile(path, {1});
  // Folders of no tagged run, of a run in another pid namespace (whose pids
  // mean other processes here), and a link named as a dead run's folder.
  const fs::path untagged = temp_ / "quillfold-abcdef";
  const std::string dead_pid_and_start = dead_tag.substr(0, dead_tag.rfind('-'));
  const fs::path other_namespace = temp_ / ("quillfold-" + dead_pid_and_start + "-1-abcdef");
  fs::create_directories(other_namespace);
  const fs::path elsewhere = scratch_.path() / "elsewhere";
  fs::create_directories(untagged);
  fs::create_directories(elsewhere);
  WriteFile(elsewhere / "keep", {2});
  fs::create_directory_symlink(elsewhere, temp_ / ("quillfold-" + dead_tag + "-link"));

  const Finished fresh = RunToEnd(Cli({"--apack", testing::TestApackPath()}));
  EXPECT_EQ(fresh.status, 0) << fresh.out << fresh.err;
  EXPECT_EQ(Differs(file.out, CopyModePacked(file.rom)), "");

  EXPECT_EQ(CountNamed(temp_, "quillfold-" + dead_tag + "-"), 1u) << "only the link may stay";
  EXPECT_TRUE(fs::is_symlink(temp_ / ("quillfold-" + dead_tag + "-link")));
  EXPECT_TRUE(fs::exists(elsewhere / "keep"));
  EXPECT_EQ(CountNamed(temp_, "quillfold-" + live_tag + "-"), 1u) << "a live run's folder was removed";
  EXPECT_TRUE(fs::is_directory(untagged));
  EXPECT_TRUE(fs::is_directory(other_namespace));
  for (const std::string& path : dead_partials) EXPECT_FALSE(fs::exists(path)) << path;
  for (const std::string& path : kept_partials) EXPECT_TRUE(fs::exists(path)) << path;

  ASSERT_EQ(kill(live, SIGINT), 0);
  EXPECT_EQ(Wait(live), 128 + SIGINT);
  EXPECT_EQ(CountNamed(temp_, "quillfold-" + live_tag + "-"), 0u);
}

TEST_F(KillMidPack, OurApackEndsWhenTheProgramThatStartedItDies) {
  if (RealApackPath().empty()) GTEST_SKIP() << "the build has no apack";
  AddRom("game", MakeRom({.prg_count = 1}));
  // The real apack on 2 MB of noise: seconds of work, so it is caught running.
  const fs::path big = scratch_.path() / "noise.bin";
  Bytes noise(2 << 20);
  std::mt19937 bytes(7);
  for (std::uint8_t& byte : noise) byte = static_cast<std::uint8_t>(bytes());
  WriteFile(big, noise);
  const fs::path runs = scratch_.path() / "runs";
  Child cli = Cli({"--apack", FaultApackPath()});
  cli.env["QF_FAULT_MODE"] = "source:" + big.string();
  cli.env["QF_FAULT_GOOD"] = RealApackPath();
  cli.env["QF_FAULT_RUNS"] = runs.string();
  const pid_t pid = Start(cli);
  ASSERT_GT(pid, 0);
  const pid_t apack = RunPid(runs, 1);
  ASSERT_GT(apack, 0);
  // Once apack has read its input it is past its start, where it arranges to
  // end with its parent. Stopped there, only that can end it.
  const auto bytes_read = [&] {
    std::ifstream io("/proc/" + std::to_string(apack) + "/io");
    std::string key;
    long long value = 0;
    while (io >> key >> value) {
      if (key == "rchar:") return value;
    }
    return -1LL;
  };
  ASSERT_TRUE(WaitFor([&] { return bytes_read() >= static_cast<long long>(noise.size()); }, std::chrono::seconds(30)))
      << "apack never read its input";
  ASSERT_EQ(kill(apack, SIGSTOP), 0);

  ASSERT_EQ(kill(pid, SIGKILL), 0);
  EXPECT_EQ(Wait(pid), 128 + SIGKILL);
  // Orphans come to this process (a subreaper), so apack's end can be awaited.
  int status = 0;
  const bool ended = WaitFor([&] { return waitpid(apack, &status, WNOHANG) == apack; }, std::chrono::seconds(20));
  if (!ended) {
    (void)kill(apack, SIGKILL);
    (void)Wait(apack);
  }
  EXPECT_TRUE(ended) << "apack outlived the program that started it";
}

}  // namespace
}  // namespace quillfold::faults
