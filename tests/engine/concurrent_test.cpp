// Compressor slots: with them, every compressor run of a pack holds a slot and
// the sixteen banks of a banked ROM are compressed at once, each in a work
// folder of its own; the packed ROM and the log are those of one run after
// another, and cancelling ends every compressor and leaves no work folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <semaphore>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "tests/engine/fixture.h"

#ifndef _WIN32
#include <unistd.h>

#include <fstream>
#endif

namespace quillfold::testing {
namespace {

namespace fs = std::filesystem;

class CompressorSlots : public PackTest {
 protected:
  struct Result {
    std::int32_t size = 0;
    Bytes file;
    std::vector<std::string> lines;
    std::vector<int> blocks;  // on_block's indexes, in order
  };

  // Packs `rom` with `slots` compressor slots (0: none), in a log of its own.
  Result PackWith(const Bytes& rom, bool trim, int slots, const std::string& apack) {
    runner::Runner runner({.temp_dir = temp_dir(), .apack = apack});
    PackContext context{runner, [trim] { return trim; }, {}};
    Result result;
    context.on_block = [&](BlockKind, int index, const Bytes&) { result.blocks.push_back(index); };
    std::unique_ptr<std::counting_semaphore<>> semaphore;
    if (slots > 0) {
      semaphore = std::make_unique<std::counting_semaphore<>>(slots);
      context.compressor_slots = semaphore.get();
    }
    const std::string out = scratch_ / ("out-" + std::to_string(slots) + ".nes");
    const Outcome outcome = PackFile(PutRom(rom), out, context);
    result.size = static_cast<std::int32_t>(outcome.bytes_out);
    if (fs::exists(out)) result.file = ReadFile(out);
    result.lines = Said(outcome);
    return result;
  }
};

TEST_F(CompressorSlots, SameBytesAndLogAsOneRunAfterAnother) {
  struct Case {
    const char* what;
    RomShape rom;
    bool trim;
    std::string apack;
  };
  const Case cases[] = {
      {"banked, test compressor", {.prg_count = 16, .flags6 = 0x50}, false, TestApackPath()},
      {"banked, our compressor", {.prg_count = 16}, false, QF_REAL_APACK_PATH},
      {"trimmed with CHR", {.prg_count = 16, .chr_count = 2, .flags6 = 0x50}, true, TestApackPath()},
      {"PRG and CHR", {.prg_count = 2, .chr_count = 1}, false, QF_REAL_APACK_PATH},
      {"larger than its input", {.prg_count = 16}, false, TestApackPath()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (std::string(c.what) == "larger than its input") SetMode("literals");
    const Result one_by_one = PackWith(MakeRom(c.rom), c.trim, 0, c.apack);
    ASSERT_NE(one_by_one.size, 0) << ::testing::PrintToString(one_by_one.lines);
    for (const int slots : {1, 3, 16}) {
      SCOPED_TRACE(slots);
      const Result at_once = PackWith(MakeRom(c.rom), c.trim, slots, c.apack);
      EXPECT_EQ(at_once.size, one_by_one.size);
      EXPECT_EQ(at_once.file, one_by_one.file);
      EXPECT_EQ(at_once.lines, one_by_one.lines);
      EXPECT_EQ(at_once.blocks, one_by_one.blocks);
    }
    EXPECT_TRUE(Listing(temp_dir()).empty());
  }
}

TEST_F(CompressorSlots, AFailedBankFailsThePackAndLeavesNothing) {
  // The fifth run writes nothing, whichever bank it is.
  SetMode("after:4:nothing");
  RecordRuns();
  const Bytes earlier = EarlierPackedRom(19, 3);
  WriteFile(scratch_ / "out-4.nes", earlier);
  const Result result = PackWith(MakeRom({.prg_count = 16}), false, 4, TestApackPath());
  EXPECT_EQ(result.size, 0);
  EXPECT_EQ(result.file, earlier);
  // The failed bank's reason, once, whatever the other banks did meanwhile.
  EXPECT_EQ(result.lines, std::vector<std::string>{"The compressor " + TestApackPath() +
                                                   " exited with status 0 but wrote no packed file"});
  EXPECT_EQ(Listing(temp_dir()), std::set<std::string>{"runs.log"});
}

#ifndef _WIN32
// Processes whose parent is this process, zombies included.
int ChildCount() {
  int children = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // pid (comm) state ppid ...: comm may hold spaces, so read after its ')'.
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    char state = 0;
    long parent = 0;
    rest >> state >> parent;
    if (parent == static_cast<long>(getpid())) ++children;
  }
  return children;
}

// The most runs that overlapped, from the spans the test compressor wrote.
int MostAtOnce(const fs::path& spans) {
  std::vector<std::pair<long long, int>> changes;  // (time, +1 start / -1 end)
  std::ifstream in(spans);
  for (long long start = 0, end = 0; in >> start >> end;) {
    changes.emplace_back(start, 1);
    changes.emplace_back(end, -1);
  }
  // An end and a start at the same moment do not overlap.
  std::sort(changes.begin(), changes.end());
  int running = 0;
  int most = 0;
  for (const auto& [time, change] : changes) most = std::max(most, running += change);
  return most;
}

TEST_F(CompressorSlots, BanksRunAtOnceUpToTheSlotsWhileTheCallerServicesEvents) {
  SetMode("slow:60");
  for (const int slots : {1, 4}) {
    SCOPED_TRACE(slots);
    const fs::path spans = scratch_.path() / ("spans-" + std::to_string(slots));
    const ScopedEnv record("QF_TEST_APACK_SPANS", spans.string());
    std::counting_semaphore<> semaphore(slots);
    int calls = 0;
    bool other_thread = false;
    const std::thread::id caller = std::this_thread::get_id();
    ResetRunner({.service_events = [&] {
      ++calls;
      other_thread = other_thread || std::this_thread::get_id() != caller;
    }});
    context_->compressor_slots = &semaphore;
    ASSERT_NE(Pack(PutRom(MakeRom({.prg_count = 16})), scratch_ / "out.nes"), 0);
    EXPECT_GT(calls, 0);
    EXPECT_FALSE(other_thread);
    // Each run holds a slot from before it starts until after it has ended.
    const int most = MostAtOnce(spans);
    EXPECT_LE(most, slots);
    EXPECT_GT(most, slots > 1 ? 1 : 0);
    EXPECT_EQ(ChildCount(), 0);
  }
}

TEST_F(CompressorSlots, CancelEndsEveryRunningCompressorAndLeavesNoWorkFolder) {
  SetMode("hang");
  std::atomic<bool> cancel{false};
  std::counting_semaphore<> semaphore(8);
  int most = 0;
  // Cancel once all eight slots hold a running compressor.
  ResetRunner({.service_events = [&] {
                 most = std::max(most, ChildCount());
                 if (most == 8) cancel = true;
               },
               .cancel = &cancel});
  context_->compressor_slots = &semaphore;
  const std::string out = scratch_ / "out.nes";
  EXPECT_EQ(Pack(PutRom(MakeRom({.prg_count = 16})), out), 0);
  EXPECT_EQ(most, 8);
  EXPECT_EQ(ChildCount(), 0);
  EXPECT_TRUE(Listing(temp_dir()).empty());
  EXPECT_FALSE(fs::exists(out));
  EXPECT_TRUE(lines().empty());
  // Every slot is free again.
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(semaphore.try_acquire()) << i;
}
#endif

}  // namespace
}  // namespace quillfold::testing
