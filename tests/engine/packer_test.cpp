// The front door: what a front end sees of a batch through the Packer alone
// (one result per file with its kind, sizes and lines; progress; cancelling).
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/packer.h"
#include "tests/support/support.h"

namespace quillfold::testing {
namespace {

namespace fs = std::filesystem;
using Kind = Outcome::Kind;

class PackerTest : public ::testing::TestWithParam<int> {
 protected:
  PackerTest() { fs::create_directory(scratch_.path() / "tmp"); }

  PackerOptions Options() const {
    return {.temp_dir = (scratch_.path() / "tmp").string(),
            .apack = TestApackPath(),
            .jobs = GetParam(),
            .enter_program_dir = false};
  }

  // A path in the scratch folder as the system spells it.
  std::string At(const std::string& name) const { return (scratch_.path() / name).make_preferred().string(); }

  std::string Put(const std::string& name, const Bytes& data) {
    WriteFile(At(name), data);
    return At(name);
  }

  ScratchDir scratch_;
  std::vector<Outcome> results_;
};

TEST_P(PackerTest, EachFileEndsInOneResultWithItsKindSizesAndLines) {
  // Mapper 5 is packed with a warning; a file without the signature is turned down.
  const std::string warned = Put("warned.nes", MakeRom({.prg_count = 1, .flags6 = 0x50}));
  const std::string junk = Put("junk.nes", Bytes(40, 'x'));
  Packer packer(Options(), {.on_file = [&](const Outcome& r) { results_.push_back(r); }});
  packer.AddFiles({warned, junk, warned});

  ASSERT_EQ(results_.size(), 3u);
  const std::string out = At("warned_k.nes");
  const Outcome& packed = results_[0];
  EXPECT_EQ(packed.kind, Kind::kPacked);
  EXPECT_EQ(packed.input, warned);
  EXPECT_EQ(packed.output, out);
  EXPECT_EQ(packed.bytes_in, static_cast<std::int64_t>(fs::file_size(warned)));
  EXPECT_EQ(packed.bytes_out, static_cast<std::int64_t>(fs::file_size(out)));
  EXPECT_EQ(Warnings(packed), std::vector<std::string>{"Warning: Mapper 5 is unsupported!"});
  ASSERT_EQ(packed.diagnostics.size(), 1u);
  EXPECT_EQ(packed.diagnostics[0].code, "mapper-unsupported");
  EXPECT_EQ(packed.diagnostics[0].severity, Severity::kWarning);
  EXPECT_EQ(Reason(packed), "");
  EXPECT_EQ(LogLines(packed).back(), "Compressed NES file " + out + " down to " + std::to_string(packed.bytes_out) +
                                     " bytes.");

  const Outcome& refused = results_[1];
  EXPECT_EQ(refused.kind, Kind::kRefused);
  EXPECT_EQ(refused.bytes_in, 40);
  EXPECT_EQ(refused.bytes_out, 0);
  EXPECT_EQ(Reason(refused), "Rom does not begin with NES: it is not an iNES ROM.");
  ASSERT_EQ(refused.diagnostics.size(), 1u);
  EXPECT_EQ(refused.diagnostics[0].code, "not-ines");
  EXPECT_EQ(refused.diagnostics[0].severity, Severity::kError);
  EXPECT_EQ(LogLines(refused), (std::vector<std::string>{Reason(refused), "Unable to pack " + junk}));
  EXPECT_FALSE(fs::exists(scratch_.path() / "junk_k.nes"));

  // The same input again: its output was written from the first in this batch.
  const Outcome& again = results_[2];
  EXPECT_EQ(again.kind, Kind::kRefused);
  EXPECT_EQ(Reason(again), out + " was already written from " + warned + " in this batch.");
  ASSERT_EQ(again.diagnostics.size(), 1u);
  EXPECT_EQ(again.diagnostics[0].code, "output-claimed");

  // The results are the log, file by file, in drop order.
  std::vector<std::string> joined;
  for (const Outcome& r : results_) {
    const std::vector<std::string> lines = LogLines(r);
    joined.insert(joined.end(), lines.begin(), lines.end());
  }
  EXPECT_EQ(joined, packer.lines());

  const BatchProgress& done = packer.progress();
  EXPECT_EQ(done.total, 3u);
  EXPECT_EQ(done.done, 3u);
  EXPECT_EQ(done.packed, 1u);
  EXPECT_EQ(done.refused, 2u);
  EXPECT_EQ(done.raw_bytes, packed.bytes_in);
  EXPECT_EQ(done.packed_bytes, packed.bytes_out);
  EXPECT_TRUE(done.current.empty());
  EXPECT_FALSE(packer.running());
}

TEST_P(PackerTest, AFailingCompressorIsAFailureNamingItsCause) {
  const ScopedEnv mode("QF_TEST_APACK", "fail");
  const std::string rom = Put("game.nes", MakeRom({.prg_count = 2, .chr_count = 1}));
  Packer packer(Options(), {.on_file = [&](const Outcome& r) { results_.push_back(r); }});
  packer.AddFiles({rom});
  ASSERT_EQ(results_.size(), 1u);
  EXPECT_EQ(results_[0].kind, Kind::kFailed);
  EXPECT_EQ(results_[0].bytes_out, 0);
  EXPECT_TRUE(Reason(results_[0]).starts_with("The compressor ")) << Reason(results_[0]);
  EXPECT_EQ(results_[0].diagnostics.back().code, "compressor-failed");
  EXPECT_EQ(LogLines(results_[0]).back(), "Unable to pack " + rom);
  EXPECT_FALSE(fs::exists(scratch_.path() / "game_k.nes"));
}

TEST_P(PackerTest, VerifiedLinesTrimAndUnpackComeFromTheOptions) {
  const std::string big = Put("big.nes", MakeRom({.prg_count = 16}));
  PackerOptions options = Options();
  options.log_verified = true;
  bool trim = true;
  {
    Packer packer(options, {.trim = [&] { return trim; }});
    packer.AddFiles({big});
    const std::string out = At("big_k.nes");
    ASSERT_EQ(packer.lines().size(), 3u);
    EXPECT_EQ(packer.lines()[0], "Warning: 256k of PRG ROM.  Trimming down to 208k.  Only DW2 can survive this.");
    EXPECT_EQ(packer.lines()[2], "Verified " + out);
  }
  options.log_verified = false;
  options.unpack = true;
  Packer unpacker(options, {.on_file = [&](const Outcome& r) { results_.push_back(r); }});
  unpacker.AddFiles({At("")});  // a folder gives its _k.nes files
  ASSERT_EQ(results_.size(), 1u);
  EXPECT_EQ(results_[0].kind, Kind::kPacked);
  EXPECT_EQ(results_[0].output, At("big_k_u.nes"));
  EXPECT_EQ(ReadFile(results_[0].output).size(), 16u + 13u * 16384u);
}

TEST_P(PackerTest, CancelStartsNothingMoreAndEndsWhatRuns) {
  std::vector<std::string> roms;
  for (int i = 0; i < 8; ++i) roms.push_back(Put(std::to_string(i) + ".nes", MakeRom({})));
  std::set<std::string> started;
  std::optional<std::size_t> started_at_cancel;
  std::optional<Packer> packer;
  packer.emplace(Options(), PackerHooks{.on_progress =
                                            [&](const BatchProgress& progress) {
                                              if (!progress.current.empty()) started.insert(progress.current);
                                            },
                                        .on_file =
                                            [&](const Outcome& r) {
                                              results_.push_back(r);
                                              if (!started_at_cancel) started_at_cancel = started.size();
                                              packer->Cancel();
                                            }});
  packer->AddFiles(roms);
  EXPECT_TRUE(packer->cancelled());
  ASSERT_TRUE(started_at_cancel);
  // Nothing started after the cancel; every file ends in a result, and those
  // not started are stopped.
  EXPECT_EQ(started.size(), *started_at_cancel);
  EXPECT_EQ(results_.size(), roms.size());
  EXPECT_EQ(packer->progress().done, results_.size());
  EXPECT_EQ(packer->progress().total, roms.size());
  std::size_t stopped = 0;
  for (const Outcome& result : results_) {
    if (result.kind != Kind::kStopped) continue;
    ++stopped;
    EXPECT_EQ(LogLines(result), std::vector<std::string>{"Stopped before " + result.input + " was packed."});
  }
  EXPECT_GE(stopped, roms.size() - started.size());
  EXPECT_EQ(packer->progress().stopped, stopped);
  // One at a time, the file in hand is the only one started.
  if (GetParam() == 1) {
    EXPECT_EQ(started.size(), 1u);
  }
}

TEST_P(PackerTest, AnOutsideStopFlagCancelsInPlaceOfTheOwnFlag) {
  std::atomic<bool> stop{true};
  PackerOptions options = Options();
  options.stop = &stop;
  Packer packer(options);
  EXPECT_TRUE(packer.cancelled());
  const std::string rom = Put("a.nes", MakeRom({}));
  packer.AddFiles({rom});
  EXPECT_EQ(packer.lines(), std::vector<std::string>{"Stopped before " + rom + " was packed."});
  EXPECT_FALSE(fs::exists(scratch_.path() / "a_k.nes"));
}

TEST_P(PackerTest, WorkInOneFolderKeepsEveryPackInsideItAndRemovesItWhole) {
  PackerOptions options = Options();
  options.work_in_one_folder = true;
  Packer packer(options);
  EXPECT_TRUE(packer.work_dir().empty());
  packer.AddFiles({Put("a.nes", MakeRom({})), Put("b.nes", MakeRom({.prg_count = 16}))});
  const std::string home = packer.work_dir();
  ASSERT_FALSE(home.empty());
  EXPECT_EQ(fs::path(home).parent_path(), scratch_.path() / "tmp");
  EXPECT_TRUE(fs::is_directory(home));
  packer.RemoveWorkFolders();
  EXPECT_FALSE(fs::exists(home));
  EXPECT_TRUE(fs::exists(scratch_.path() / "a_k.nes"));
}

INSTANTIATE_TEST_SUITE_P(Jobs, PackerTest, ::testing::Values(1, 3),
                         [](const ::testing::TestParamInfo<int>& jobs) {
                           return jobs.param == 1 ? std::string("OneAtATime") : std::string("ThreeAtOnce");
                         });

}  // namespace
}  // namespace quillfold::testing
