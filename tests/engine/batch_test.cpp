// The batch driver: one result line per file in drop order, reasons before
// results, and drops that arrive while a batch runs.
#include <gtest/gtest.h>

#include "tests/engine/fixture.h"

namespace quillfold::testing {
namespace {

namespace fs = std::filesystem;

class Batch : public PackTest {
 protected:
  Bytes Tiny() { return Bytes(31, 0); }
};

TEST_F(Batch, LogsOneResultLinePerFileInDropOrder) {
  const std::string good = PutRom(MakeRom({.prg_count = 1}), "a.b.nes");
  const std::string bad = PutRom(Tiny(), "bad.nes");
  const std::string refused = PutRom(MakeRom({.prg_count = 17}), "big.nes");
  BatchDriver driver(*context_, {.enter_program_dir = false});

  driver.Form_OLEDragDrop({good, bad, refused});

  const std::string size = std::to_string(fs::file_size(scratch_ / "a.b_k.nes"));
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "Compressed NES file " + (scratch_ / "a.b_k.nes") + " down to " + size + " bytes.",
                         "Unable to pack " + bad,
                         "Rom has more than 256k of PRG ROM.  Don't even think about it.",
                         "Unable to pack " + refused,
                     }));
  EXPECT_EQ(log_.text().substr(log_.text().size() - 2), "\r\n");
}

TEST_F(Batch, EmptyDropLogsNothing) {
  BatchDriver driver(*context_, {.enter_program_dir = false});
  driver.Form_OLEDragDrop({});
  EXPECT_TRUE(log_.text().empty());
}

TEST_F(Batch, DropDuringAPackIsQueuedAndPackedAfterIt) {
  SetMode("slow:200");
  const std::string first = PutRom(MakeRom({.prg_count = 1}), "first.nes");
  const std::string second = PutRom(MakeRom({.prg_count = 1}), "second.nes");
  const std::string late = PutRom(MakeRom({.prg_count = 1}), "late.nes");
  std::unique_ptr<BatchDriver> driver;
  bool dropped = false;
  std::size_t lines_when_dropped = 0;
  ResetRunner({.service_events = [&] {
    if (dropped) return;
    dropped = true;
    lines_when_dropped = lines().size();
    EXPECT_TRUE(driver->running());
    driver->Form_OLEDragDrop({late});  // only queues
    EXPECT_EQ(driver->queued(), 2u);
  }});
  driver = std::make_unique<BatchDriver>(*context_, BatchDriver::Options{.enter_program_dir = false});

  driver->Form_OLEDragDrop({first, second});

  EXPECT_TRUE(dropped);
  EXPECT_EQ(lines_when_dropped, 0u);
  ASSERT_EQ(lines().size(), 3u);
  EXPECT_TRUE(lines()[0].starts_with("Compressed NES file " + (scratch_ / "first_k.nes")));
  EXPECT_TRUE(lines()[1].starts_with("Compressed NES file " + (scratch_ / "second_k.nes")));
  EXPECT_TRUE(lines()[2].starts_with("Compressed NES file " + (scratch_ / "late_k.nes")));
  EXPECT_FALSE(driver->running());
}

TEST_F(Batch, CancelEndsTheCompressorAndDropsTheRest) {
  SetMode("hang");
  std::atomic<bool> cancel{false};
  ResetRunner({.service_events = [&] { cancel = true; }, .cancel = &cancel});
  const std::string first = PutRom(MakeRom({.prg_count = 1}), "first.nes");
  const std::string second = PutRom(MakeRom({.prg_count = 1}), "second.nes");
  BatchDriver driver(*context_, {.enter_program_dir = false});

  driver.Form_OLEDragDrop({first, second});

  EXPECT_EQ(lines(), std::vector<std::string>{"Unable to pack " + first});
  EXPECT_FALSE(fs::exists(scratch_ / "first_k.nes"));
}

TEST_F(Batch, EntersTheProgramFolderForEachDrop) {
  const fs::path before = fs::current_path();
  fs::current_path(scratch_.path());
  BatchDriver driver(*context_);
  driver.Form_OLEDragDrop({});
  EXPECT_EQ(fs::canonical(fs::current_path()), fs::canonical(runner::ProgramDirectory()));
  fs::current_path(before);
}

}  // namespace
}  // namespace quillfold::testing
