// quillfold-cli killed with SIGKILL at random moments of a batch never leaves
// a half-written packed ROM: each output path holds its earlier file or the
// complete packed ROM, and what a killed run leaves in the temporary
// directory does not stop the next run. The moments are seeded; the seed is
// printed, and QF_FAULTS_SEED replays it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <random>
#include <thread>

#include "tests/faults/faults.h"

namespace quillfold::faults {
namespace {

using testing::MakeRom;
using testing::WriteFile;

std::uint64_t Seed() {
  if (const char* fixed = std::getenv("QF_FAULTS_SEED"); fixed != nullptr && *fixed != '\0') {
    return std::strtoull(fixed, nullptr, 10);
  }
  return std::random_device{}();
}

std::size_t CountNamed(const fs::path& dir, const std::string& part) {
  std::size_t count = 0;
  for (const std::string& name : Listing(dir)) if (name.find(part) != std::string::npos) ++count;
  return count;
}

class KillMidPack : public ::testing::Test {
 protected:
  using File = BatchFile;

  KillMidPack() : seed_(Seed()), random_(seed_) {
    // Compressors orphaned by a killed CLI come to us, so that they can be
    // waited for before the scratch folder goes.
    (void)prctl(PR_SET_CHILD_SUBREAPER, 1);
    fs::create_directories(roms_);
    fs::create_directories(temp_);
    std::cout << "seed " << seed_ << " (QF_FAULTS_SEED=" << seed_ << " replays it)\n";
    RecordProperty("seed", std::to_string(seed_));
  }

  ~KillMidPack() override {
    int status = 0;
    while (waitpid(-1, &status, 0) > 0 || errno == EINTR) {
    }
  }

  void AddRom(const std::string& name, const Bytes& rom) {
    File file{(roms_ / (name + ".nes")).string(), (roms_ / (name + "_k.nes")).string(), rom,
              Bytes(200, static_cast<std::uint8_t>(name[0]))};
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
  bool RunAndKill(const Child& child, std::chrono::microseconds span, std::chrono::microseconds* delay) {
    std::uniform_int_distribution<std::int64_t> pick(0, span.count() * 11 / 10);
    *delay = std::chrono::microseconds(pick(random_));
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
    std::cout << "left by killed runs: " << stale_dirs << " quillfold-XXXXXX folder(s) in the temporary directory, "
              << stale_parts << " partial output file(s) beside the inputs\n";
    PutEarlier();
    const Finished done = RunToEnd(Cli(options));
    EXPECT_EQ(done.status, 0) << done.out << done.err;
    for (const File& file : files_) EXPECT_EQ(problem(file), "") << file.out << " after a fresh run";
    EXPECT_EQ(CountNamed(temp_, "quillfold-"), stale_dirs) << "the fresh run left its folder behind";
    EXPECT_EQ(CountNamed(roms_, ".part-"), stale_parts);
  }

  const std::uint64_t seed_;
  std::mt19937_64 random_;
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
  const auto span = TimeOneBatch(one_by_one);

  constexpr int kRuns = 200;
  int killed = 0;
  std::vector<int> replaced(files_.size(), 0);
  for (int run = 0; run < kRuns; ++run) {
    PutEarlier();
    std::chrono::microseconds delay{};
    killed += RunAndKill(run % 2 == 0 ? one_by_one : at_once, span, &delay) ? 1 : 0;
    for (std::size_t i = 0; i < files_.size(); ++i) {
      const Bytes now = ReadIfThere(files_[i].out).value_or(Bytes{});
      if (now == expected[i]) {
        ++replaced[i];
        continue;
      }
      ASSERT_TRUE(now == files_[i].earlier)
          << files_[i].out << " is neither the earlier file nor the packed ROM after a kill at "
          << delay.count() << " us (run " << run << ", seed " << seed_ << "): "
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
  const auto span = std::max(TimeOneBatch(Cli(plain)), TimeOneBatch(Cli(trimmed)));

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
  int killed = 0;
  int replaced = 0;
  for (int run = 0; run < kRuns; ++run) {
    const bool trim = run % 2 == 1;
    PutEarlier();
    std::chrono::microseconds delay{};
    killed += RunAndKill(Cli(trim ? trimmed : plain), span, &delay) ? 1 : 0;
    const Bytes now = ReadIfThere(file.out).value_or(Bytes{});
    if (now == file.earlier) continue;
    ++replaced;
    ASSERT_EQ(problem(now, trim), "") << file.out << " after a kill at " << delay.count() << " us (run " << run
                                      << ", seed " << seed_ << ", " << (trim ? "trimmed" : "banked") << ")";
  }
  std::cout << kRuns << " runs over " << span.count() << " us batches, " << killed
            << " killed before the end, output replaced " << replaced << " times\n";
  EXPECT_GT(killed, 0) << "no kill landed inside a batch";

  ExpectANewRunPacks(plain, [&](const File& f) { return problem(ReadIfThere(f.out).value_or(Bytes{}), false); });
}

}  // namespace
}  // namespace quillfold::faults
