// The packer's outputs are written as fileio writes every file: a link's
// target replaced, a FIFO written in place, the system's reason for a failure.
#include <gtest/gtest.h>

#include <thread>

#include "engine/bytes.h"
#include "tests/engine/fixture.h"
#include "tests/support/support.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace quillfold::testing {
namespace {

namespace fs = std::filesystem;

#ifndef _WIN32
class PackedOutput : public PackTest {};

TEST_F(PackedOutput, ReplacesALinksTargetAndWritesAFifoInPlace) {
  const Bytes rom = MakeRom({.prg_count = 1, .chr_count = 1});
  const std::string in = PutRom(rom);
  fs::create_directory(scratch_.path() / "real");
  WriteFile(scratch_.path() / "real" / "game_k.nes", EarlierPackedRom(19, 3));
  fs::create_symlink("real/game_k.nes", scratch_.path() / "link_k.nes");

  const std::int32_t size = Pack(in, scratch_ / "link_k.nes");
  ASSERT_NE(size, 0) << ::testing::PrintToString(lines());
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(scratch_.path() / "link_k.nes")));
  const Bytes packed = ReadFile(scratch_.path() / "real" / "game_k.nes");
  EXPECT_EQ(packed.size(), static_cast<std::size_t>(size));

  // A FIFO is no packed ROM: it is written only when asked to.
  const fs::path fifo = scratch_.path() / "fifo_k.nes";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(Pack(in, fifo.string()), 0);
  EXPECT_EQ(lines().back(), fifo.string() + " exists and is not a packed ROM: it was left as it is.");
  context_->force = true;
  Bytes read_back;
  std::thread reader([&] { read_back = ReadFile(fifo); });
  EXPECT_EQ(Pack(in, fifo.string()), size);
  reader.join();
  EXPECT_EQ(read_back, packed);
  EXPECT_TRUE(fs::is_fifo(fs::symlink_status(fifo)));
}

TEST_F(PackedOutput, WriteFailuresNameTheSystemsReason) {
  const std::string in = PutRom(MakeRom({.prg_count = 1}));
  std::string why;
  const std::optional<runner::WorkFiles> files = runner_->work_files(&why);
  ASSERT_TRUE(files) << why;
  struct Case {
    const char* what;
    std::string link;    // made a link to /dev/full
    std::string out;
    std::string line;
  };
  const Case cases[] = {
      {"work file", files->prg_source, scratch_ / "a_k.nes",
       "Cannot write the work file " + files->prg_source + ": No space left on device"},
      {"output", scratch_ / "b_k.nes", scratch_ / "b_k.nes",
       "Cannot write " + (scratch_ / "b_k.nes") + ": No space left on device"},
      {"output folder missing", {}, scratch_ / "missing/c_k.nes",
       "Cannot write " + (scratch_ / "missing/c_k.nes") + ": No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.link.empty()) fs::create_symlink("/dev/full", c.link);
    PackContext context{*runner_, {}, {}};
    context.force = true;  // /dev/full is no packed ROM
    const Outcome outcome = PackFile(in, c.out, context);
    EXPECT_EQ(outcome.kind, Outcome::Kind::kFailed);
    EXPECT_EQ(Said(outcome), std::vector<std::string>{c.line});
    if (!c.link.empty()) fs::remove(c.link);
  }
}
#endif

}  // namespace
}  // namespace quillfold::testing
