// The standard road: what is read, warned about, handed to the compressor, and
// how the AP32 packed ROM is laid out, byte for byte.
#include <gtest/gtest.h>

#include <sstream>

#include "engine/ines.h"
#include "tests/engine/fixture.h"

namespace quillfold::testing {
namespace {

namespace fs = std::filesystem;

Bytes Concat(const Bytes& a, const Bytes& b) {
  Bytes out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

struct RunRecord {
  int arguments;
  std::string source;
  std::string packed;
  std::size_t source_size;
};

std::vector<RunRecord> ParseRuns(const fs::path& log) {
  std::vector<RunRecord> runs;
  for (const std::string& line : ReadLines(log)) {
    std::istringstream fields(line);
    RunRecord run;
    std::string count, size;
    std::getline(fields, count, '\t');
    std::getline(fields, run.source, '\t');
    std::getline(fields, run.packed, '\t');
    std::getline(fields, size, '\t');
    run.arguments = std::stoi(count);
    run.source_size = std::stoul(size);
    runs.push_back(run);
  }
  return runs;
}

using StandardPack = PackTest;

TEST_F(StandardPack, WritesHeaderThenChrStreamThenPrgStream) {
  const Bytes rom = MakeRom({.prg_count = 8, .chr_count = 16, .flags6 = 0x40, .tail = {9, 9, 9, 9, 9, 9, 9}});
  const fs::path runs_log = RecordRuns();
  const std::string out = scratch_ / "game_k.nes";

  const std::int32_t size = Pack(PutRom(rom), out);

  const Bytes prg = Slice(rom, 16, 131072);
  const Bytes chr = Slice(rom, 16 + 131072, 131072);
  const Bytes chr_stream = CopyModeStream(chr);
  const Bytes packed = ReadFile(out);
  ASSERT_EQ(size, static_cast<std::int32_t>(packed.size()));
  EXPECT_EQ(Slice(packed, 0, 9), Slice(rom, 0, 9));
  EXPECT_EQ(ines::ReadLe(packed, 9, 3), chr_stream.size());
  EXPECT_EQ(Slice(packed, 12, 4), (Bytes{0x41, 0x50, 0x33, 0x32}));
  EXPECT_EQ(Slice(packed, 16, packed.size() - 16), Concat(chr_stream, CopyModeStream(prg)));
  EXPECT_TRUE(lines().empty());

  // PRG first, then CHR, each as `apack "source" "packed"` on work files in a
  // private folder inside the temporary directory.
  const std::vector<RunRecord> runs = ParseRuns(runs_log);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].arguments, 2);
  EXPECT_EQ(fs::path(runs[0].source).filename(), "__nes_file__.prg");
  EXPECT_EQ(fs::path(runs[0].packed).filename(), "__nes_file_prg__.ap");
  EXPECT_EQ(runs[0].source_size, prg.size());
  EXPECT_EQ(fs::path(runs[1].source).filename(), "__nes_file__.chr");
  EXPECT_EQ(fs::path(runs[1].packed).filename(), "__nes_file_chr__.ap");
  EXPECT_EQ(runs[1].source_size, chr.size());
  const fs::path work_dir = fs::path(runs[0].source).parent_path();
  EXPECT_EQ(work_dir.parent_path(), fs::path(temp_dir()));
  EXPECT_EQ(fs::path(runs[1].packed).parent_path(), work_dir);
  // The work files are gone once the pack is done.
  EXPECT_TRUE(fs::is_empty(work_dir));
}

TEST_F(StandardPack, WithoutChrKeepsHeaderBytes9To11AndRunsOnce) {
  const Bytes rom = MakeRom({.prg_count = 2, .chr_count = 0, .tail = {0xA1, 0xB2, 0xC3, 4, 5, 6, 7}});
  const fs::path runs_log = RecordRuns();
  const std::string out = scratch_ / "out.nes";

  ASSERT_NE(Pack(PutRom(rom), out), 0);

  const Bytes packed = ReadFile(out);
  EXPECT_EQ(Slice(packed, 9, 3), (Bytes{0xA1, 0xB2, 0xC3}));
  EXPECT_EQ(Slice(packed, 16, packed.size() - 16), CopyModeStream(Slice(rom, 16, 32768)));
  EXPECT_EQ(ParseRuns(runs_log).size(), 1u);
}

TEST_F(StandardPack, CapsChrAt128kButKeepsItsCount) {
  const Bytes rom = MakeRom({.prg_count = 1, .chr_count = 17});
  const std::string out = scratch_ / "out.nes";

  ASSERT_NE(Pack(PutRom(rom), out), 0);

  const Bytes packed = ReadFile(out);
  const Bytes chr_stream = CopyModeStream(Slice(rom, 16 + 16384, 131072));
  EXPECT_EQ(packed[5], 17);
  EXPECT_EQ(ines::ReadLe(packed, 9, 3), chr_stream.size());
  EXPECT_EQ(Slice(packed, 16, chr_stream.size()), chr_stream);
  EXPECT_EQ(lines(), std::vector<std::string>{"Warning: Trimming CHR size down to 128k!"});
}

TEST_F(StandardPack, StoresTheChrStreamLengthLowByteFirst) {
  SetMode("fixed:300");
  context_->verify = false;  // 300 bytes of 'x' are no stream: only the layout counts here
  const std::string out = scratch_ / "out.nes";

  const std::int32_t size = Pack(PutRom(MakeRom({.prg_count = 1, .chr_count = 1})), out);

  const Bytes packed = ReadFile(out);
  EXPECT_EQ(Slice(packed, 9, 3), (Bytes{0x2C, 0x01, 0x00}));
  EXPECT_EQ(size, 16 + 300 + 300);  // the PRG stream starts at 316
  EXPECT_EQ(packed.size(), 616u);
}

TEST_F(StandardPack, WarnsAboutMappersOutsideTheSupportedSetInOrder) {
  struct Case {
    RomSpec rom;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {{.flags6 = 0x10, .flags7 = 0x40}, {"Warning: Mapper 65 is unsupported!"}},
      {{.flags6 = 0x10, .flags7 = 0x44, .flags8 = 0x69}, {}},
      {{.flags6 = 0x40, .flags7 = 0xB0}, {}},
      {{.flags6 = 0x50, .flags7 = 0xB0}, {"Warning: Mapper 181 is unsupported!"}},
      {{.chr_count = 20, .flags6 = 0xF0, .flags7 = 0xF0},
       {"Warning: Trimming CHR size down to 128k!", "Warning: Mapper 255 is unsupported!"}},
  };
  for (const Case& c : cases) {
    ActivityLog log;
    PackContext context{log, *runner_, {}, {}};
    const std::string out = scratch_ / "out.nes";
    EXPECT_NE(PackFile(PutRom(MakeRom(c.rom)), out, context), 0);
    EXPECT_EQ(log.lines(), c.lines);
  }
}

TEST_F(StandardPack, RefusesRomsItCannotPack) {
  struct Case {
    const char* what;
    Bytes rom;
    std::vector<std::string> lines;
  };
  Bytes tiny = MakeRom({.prg_count = 1});
  tiny.resize(31);
  Bytes just_long_enough = MakeRom({.prg_count = 1});
  just_long_enough.resize(32);
  const Case cases[] = {
      {"31 bytes", tiny, {}},
      {"32 bytes", just_long_enough, {"Rom is 16368 bytes shorter than its header says."}},
      {"17 banks", MakeRom({.prg_count = 17}),
       {"Rom has more than 256k of PRG ROM.  Don't even think about it."}},
      {"no PRG", MakeRom({.prg_count = 0, .chr_count = 1}), {"Rom has no PRG ROM."}},
      {"CHR cut short", MakeRom({.prg_count = 1, .chr_count = 1, .extra = -100}),
       {"Rom is 100 bytes shorter than its header says."}},
  };
  for (const Case& c : cases) {
    ActivityLog log;
    PackContext context{log, *runner_, {}, {}};
    const std::string out = scratch_ / "out.nes";
    EXPECT_EQ(PackFile(PutRom(c.rom), out, context), 0) << c.what;
    EXPECT_EQ(log.lines(), c.lines) << c.what;
    EXPECT_FALSE(fs::exists(out)) << c.what;
  }
}

TEST_F(StandardPack, IgnoresBytesAfterTheAnnouncedData) {
  const Bytes rom = MakeRom({.prg_count = 1, .chr_count = 1, .extra = 4096});
  const std::string out = scratch_ / "out.nes";
  ASSERT_NE(Pack(PutRom(rom), out), 0);
  const Bytes packed = ReadFile(out);
  const Bytes prg_stream = CopyModeStream(Slice(rom, 16, 16384));
  EXPECT_EQ(Slice(packed, packed.size() - prg_stream.size(), prg_stream.size()), prg_stream);
}

TEST_F(StandardPack, WritesAPackedRomLargerThanItsInputWithAWarning) {
  struct Case {
    const char* mode;
    std::int64_t extra;  // bytes after the announced data, which count as input
    bool larger;
  };
  const Case cases[] = {
      {"literals", 0, true},
      {"literals", 4096, false},
      {"copy", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + std::to_string(c.extra));
    SetMode(c.mode);
    ActivityLog log;
    PackContext context{log, *runner_, {}, {}};
    const Bytes rom = MakeRom({.prg_count = 1, .extra = c.extra});
    const std::string out = scratch_ / "out.nes";
    const Bytes prg = Slice(rom, 16, 16384);
    const Bytes stream = std::string(c.mode) == "copy" ? CopyModeStream(prg) : LiteralModeStream(prg);
    const std::int32_t size = PackFile(PutRom(rom), out, context);
    EXPECT_EQ(size, static_cast<std::int32_t>(16 + stream.size()));
    EXPECT_EQ(ReadFile(out).size(), static_cast<std::size_t>(size));
    const std::int64_t growth = size - static_cast<std::int64_t>(rom.size());
    EXPECT_EQ(growth > 0, c.larger);
    const std::vector<std::string> warned = {"Warning: The packed ROM is " + std::to_string(growth) +
                                             " bytes larger than the ROM!"};
    EXPECT_EQ(log.lines(), c.larger ? warned : std::vector<std::string>{});
  }
}

TEST_F(StandardPack, ReportsEveryBlockHandedToTheCompressor) {
  const Bytes rom = MakeRom({.prg_count = 2, .chr_count = 1});
  std::vector<std::pair<BlockKind, Bytes>> seen;
  context_->on_block = [&](BlockKind kind, int, const Bytes& raw) { seen.emplace_back(kind, raw); };
  ASSERT_NE(Pack(PutRom(rom), scratch_ / "out.nes"), 0);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], std::make_pair(BlockKind::kPrg, Slice(rom, 16, 32768)));
  EXPECT_EQ(seen[1], std::make_pair(BlockKind::kChr, Slice(rom, 16 + 32768, 8192)));
}

}  // namespace
}  // namespace quillfold::testing
