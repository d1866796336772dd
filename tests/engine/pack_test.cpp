// Packed images of every ROM shape, byte for byte, and on the standard road
// what is read, warned about, refused and handed to the compressor.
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

// The stream the test compressor writes for `raw` in `mode` (see test_apack.cpp).
Bytes StreamFor(const std::string& mode, const Bytes& raw) {
  if (mode == "grow") return Concat(raw, raw);
  if (mode.starts_with("fixed:")) return Bytes(std::stoul(mode.substr(6)), 'x');
  return CopyModeStream(raw);
}

// An AP32 packed ROM as the layout gives it: `rom`'s bytes 0-8 with the PRG
// count `prg_count`, the CHR stream's length in bytes 9-11 (the input's bytes
// without CHR), the tag, then the CHR stream and the PRG stream.
Bytes Ap32(const Bytes& rom, std::uint8_t prg_count, const Bytes& prg, const Bytes& chr, const std::string& mode) {
  Bytes image = Slice(rom, 0, 16);
  image[4] = prg_count;
  std::copy_n("AP32", 4, image.begin() + 12);
  if (!chr.empty()) {
    const Bytes chr_stream = StreamFor(mode, chr);
    ines::WriteLe(image, 9, 3, static_cast<std::uint32_t>(chr_stream.size()));
    image = Concat(image, chr_stream);
  }
  return Concat(image, StreamFor(mode, prg));
}

// An APRG packed ROM: `rom`'s bytes 0-11, the tag, the table of stream
// offsets counted from byte 16 (three bytes, low first, and a zero), then the
// sixteen bank streams.
Bytes Aprg(const Bytes& rom, const std::string& mode) {
  Bytes image = Slice(rom, 0, 16);
  std::copy_n("APRG", 4, image.begin() + 12);
  Bytes table(64, 0);
  Bytes streams;
  for (std::size_t bank = 0; bank < 16; ++bank) {
    ines::WriteLe(table, 4 * bank, 3, static_cast<std::uint32_t>(64 + streams.size()));
    streams = Concat(streams, StreamFor(mode, Slice(rom, 16 + bank * 16384, 16384)));
  }
  return Concat(Concat(image, table), streams);
}

// Banks 0-11 and bank 15 of a 256 KB PRG.
Bytes TrimmedPrg(const Bytes& rom) { return Concat(Slice(rom, 16, 12 * 16384), Slice(rom, 16 + 15 * 16384, 16384)); }

constexpr const char* kTrimWarning = "Warning: 256k of PRG ROM.  Trimming down to 208k.  Only DW2 can survive this.";
constexpr const char* kChrWarning = "Warning: Trimming CHR size down to 128k!";
constexpr const char* kTooMuchPrg = "Rom has more than 256k of PRG ROM.  Don't even think about it.";
constexpr const char* kNotInes = "Rom does not begin with NES: it is not an iNES ROM.";
constexpr const char* kExponent =
    "Rom gives its size as a NES 2.0 exponent.  A packed ROM has no place for that size.";

// Every shape of ROM the engine packs, by compressor mode and trim option,
// against the packed ROM its layout gives, byte for byte, and the lines logged.
using PackedImage = PackTest;

TEST_F(PackedImage, EveryShapeGivesItsLayoutByteForByte) {
  struct Case {
    const char* what;
    RomShape shape;
    const char* mode;
    bool trim;
    Bytes (*image)(const Bytes& rom, const std::string& mode);
    std::vector<std::string> lines;
    std::size_t runs;
  };
  const Case cases[] = {
      {"PRG and CHR", {.prg_count = 8, .chr_count = 16, .flags6 = 0x40, .tail = {9, 9, 9, 9, 9, 9, 9}}, "copy", false,
       [](const Bytes& rom, const std::string& mode) {
         return Ap32(rom, 8, Slice(rom, 16, 131072), Slice(rom, 16 + 131072, 131072), mode);
       },
       {}, 2},
      {"no CHR keeps bytes 9-11", {.prg_count = 2, .tail = {0xA1, 0xB2, 0xC3, 4, 5, 6, 7}}, "copy", false,
       [](const Bytes& rom, const std::string& mode) { return Ap32(rom, 2, Slice(rom, 16, 32768), {}, mode); },
       {}, 1},
      {"CHR capped, count kept", {.prg_count = 1, .chr_count = 17}, "copy", false,
       [](const Bytes& rom, const std::string& mode) {
         return Ap32(rom, 1, Slice(rom, 16, 16384), Slice(rom, 16 + 16384, 131072), mode);
       },
       {kChrWarning}, 2},
      {"CHR length low byte first", {.prg_count = 1, .chr_count = 1}, "fixed:300", false,
       [](const Bytes& rom, const std::string& mode) {
         return Ap32(rom, 1, Slice(rom, 16, 16384), Slice(rom, 16 + 16384, 8192), mode);
       },
       {}, 2},
      {"bytes after the data", {.prg_count = 1, .chr_count = 1, .extra = 4096}, "copy", false,
       [](const Bytes& rom, const std::string& mode) {
         return Ap32(rom, 1, Slice(rom, 16, 16384), Slice(rom, 16 + 16384, 8192), mode);
       },
       {"Warning: Rom has 4096 bytes after its PRG and CHR data; they are not packed."}, 2},
      {"bytes after capped CHR", {.prg_count = 1, .chr_count = 17, .extra = 1}, "copy", false,
       [](const Bytes& rom, const std::string& mode) {
         return Ap32(rom, 1, Slice(rom, 16, 16384), Slice(rom, 16 + 16384, 131072), mode);
       },
       {kChrWarning, "Warning: Rom has 1 bytes after its PRG and CHR data; they are not packed."}, 2},
      {"bytes after 256k packed bank by bank", {.prg_count = 16, .extra = 300}, "copy", false,
       [](const Bytes& rom, const std::string& mode) { return Aprg(rom, mode); },
       {"Warning: Rom has 300 bytes after its PRG and CHR data; they are not packed."}, 16},
      {"larger than its input", {.prg_count = 1}, "grow", false,
       [](const Bytes& rom, const std::string& mode) { return Ap32(rom, 1, Slice(rom, 16, 16384), {}, mode); },
       {"Warning: The packed ROM is 16384 bytes larger than the ROM!"}, 1},
      {"any fourth signature byte", {.prg_count = 2, .signature = {'N', 'E', 'S', 0x1B}}, "copy", false,
       [](const Bytes& rom, const std::string& mode) { return Ap32(rom, 2, Slice(rom, 16, 32768), {}, mode); },
       {}, 1},
      {"NES 2.0 sizes as plain counts", {.prg_count = 2, .chr_count = 1, .flags7 = 0x08}, "copy", false,
       [](const Bytes& rom, const std::string& mode) {
         return Ap32(rom, 2, Slice(rom, 16, 32768), Slice(rom, 16 + 32768, 8192), mode);
       },
       {}, 2},
      {"NES 2.0, 2 MB of CHR capped, byte 5 says 16",
       {.prg_count = 1, .chr_count = 3, .flags7 = 0x08, .tail = {0x10}, .extra = 131072 - 3 * 8192}, "copy", false,
       [](const Bytes& rom, const std::string& mode) {
         Bytes image = Ap32(rom, 1, Slice(rom, 16, 16384), Slice(rom, 16 + 16384, 131072), mode);
         image[5] = 16;
         return image;
       },
       {kChrWarning}, 2},
      {"NES 2.0 mapper number from bytes 6-8", {.prg_count = 1, .flags6 = 0x10, .flags7 = 0x48, .flags8 = 0x01},
       "copy", false,
       [](const Bytes& rom, const std::string& mode) { return Ap32(rom, 1, Slice(rom, 16, 16384), {}, mode); },
       {"Warning: Mapper 321 is unsupported!"}, 1},
      {"256k bank by bank, no mapper warning",
       {.prg_count = 16, .flags6 = 0x10, .flags7 = 0x40, .tail = {7, 8, 9, 0, 0, 0, 0}}, "copy", false,
       [](const Bytes& rom, const std::string& mode) { return Aprg(rom, mode); }, {}, 16},
      {"256k trimmed", {.prg_count = 16, .flags6 = 0x10, .flags7 = 0x40}, "copy", true,
       [](const Bytes& rom, const std::string& mode) { return Ap32(rom, 13, TrimmedPrg(rom), {}, mode); },
       {kTrimWarning, "Warning: Mapper 65 is unsupported!"}, 1},
      {"256k trimmed with its CHR", {.prg_count = 16, .chr_count = 17}, "copy", true,
       [](const Bytes& rom, const std::string& mode) {
         return Ap32(rom, 13, TrimmedPrg(rom), Slice(rom, 16 + 16 * 16384, 131072), mode);
       },
       {kTrimWarning, kChrWarning}, 2},
  };
  for (const Case& c : cases) {
    log_ = ActivityLog();
    SetMode(c.mode);
    // What "fixed" and "grow" write is no stream: only the layout counts for them.
    context_->verify = std::string_view(c.mode) == "copy";
    trim_ = c.trim;
    const fs::path runs_log = RecordRuns();
    fs::remove(runs_log);
    const Bytes rom = MakeRom(c.shape);
    const std::string out = scratch_ / "out.nes";
    const std::int32_t size = Pack(PutRom(rom), out);
    const Bytes expected = c.image(rom, c.mode);
    EXPECT_EQ(size, static_cast<std::int32_t>(expected.size())) << c.what;
    EXPECT_EQ(ReadFile(out), expected) << c.what;
    EXPECT_EQ(lines(), c.lines) << c.what;
    EXPECT_EQ(ParseRuns(runs_log).size(), c.runs) << c.what;
  }
}

using StandardPack = PackTest;

TEST_F(StandardPack, RunsTheCompressorOnPrgThenChrInAPrivateFolder) {
  const Bytes rom = MakeRom({.prg_count = 8, .chr_count = 16});
  const fs::path runs_log = RecordRuns();
  ASSERT_NE(Pack(PutRom(rom), scratch_ / "game_k.nes"), 0);
  const Bytes prg = Slice(rom, 16, 131072);
  const Bytes chr = Slice(rom, 16 + 131072, 131072);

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

TEST_F(StandardPack, WarnsAboutMappersOutsideTheSupportedSetInOrder) {
  struct Case {
    RomShape rom;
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
    PackContext context{*runner_, {}, {}};
    const std::string out = scratch_ / "out.nes";
    const Outcome outcome = PackFile(PutRom(MakeRom(c.rom)), out, context);
    EXPECT_EQ(outcome.kind, Outcome::Kind::kPacked);
    EXPECT_NE(outcome.bytes_out, 0);
    EXPECT_EQ(Said(outcome), c.lines);
    EXPECT_EQ(Warnings(outcome), c.lines);
  }
}

// Each warning and reason carries its own code and severity, which scripts
// read through --json; the kind says whether the ROM was written.
TEST_F(StandardPack, EachWarningAndReasonCarriesItsCode) {
  using Kind = Outcome::Kind;
  using Coded = std::pair<std::string, Severity>;
  constexpr Severity kError = Severity::kError;
  constexpr Severity kWarning = Severity::kWarning;
  struct Case {
    const char* what;
    Bytes rom;
    bool trim;
    Kind kind;
    std::vector<Coded> codes;
  };
  const std::string out = scratch_ / "out.nes";
  Bytes short_rom = MakeRom({.prg_count = 2});
  short_rom.resize(20000);
  const Case cases[] = {
      {"plain", MakeRom({.prg_count = 1}), false, Kind::kPacked, {}},
      {"mapper 5", MakeRom({.prg_count = 1, .flags6 = 0x50}), false, Kind::kPacked, {{"mapper-unsupported", kWarning}}},
      {"bytes after", MakeRom({.prg_count = 1, .extra = 10}), false, Kind::kPacked, {{"bytes-after-data", kWarning}}},
      {"CHR capped", MakeRom({.prg_count = 1, .chr_count = 17}), false, Kind::kPacked, {{"chr-capped", kWarning}}},
      {"trimmed", MakeRom({.prg_count = 16}), true, Kind::kPacked, {{"prg-trimmed", kWarning}}},
      {"short", short_rom, false, Kind::kRefused, {{"rom-short", kError}}},
      {"17 banks", MakeRom({.prg_count = 17}), false, Kind::kRefused, {{"prg-too-large", kError}}},
      {"no PRG", MakeRom({.prg_count = 0, .chr_count = 1}), false, Kind::kRefused, {{"no-prg", kError}}},
      {"trainer", MakeRom({.prg_count = 1, .flags6 = 0x04, .extra = 512}), false, Kind::kRefused, {{"trainer", kError}}},
      {"not iNES", MakeRom({.prg_count = 1, .signature = {'N', 'e', 's', ' '}}), false, Kind::kRefused,
       {{"not-ines", kError}}},
      {"packed", MakeRom({.prg_count = 1, .tail = {0, 0, 0, 'A', 'P', '3', '2'}}), false, Kind::kRefused,
       {{"already-packed", kError}}},
      {"banked with CHR", MakeRom({.prg_count = 16, .chr_count = 1}), false, Kind::kRefused,
       {{"banked-with-chr", kError}}},
      {"exponent", MakeRom({.prg_count = 14 << 2, .flags7 = 0x08, .tail = {0x0F}}), false, Kind::kRefused,
       {{"exponent-size", kError}}},
      {"capped and short", MakeRom({.prg_count = 1, .flags7 = 0x08, .tail = {0x10}}), false, Kind::kRefused,
       {{"chr-capped", kWarning}, {"rom-short", kError}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(out);
    trim_ = c.trim;
    const Outcome outcome = PackFile(PutRom(c.rom), out, *context_);
    EXPECT_EQ(outcome.kind, c.kind);
    std::vector<Coded> codes;
    for (const Diagnostic& diagnostic : outcome.diagnostics) codes.emplace_back(diagnostic.code, diagnostic.severity);
    EXPECT_EQ(codes, c.codes);
  }
  // Something else where the output goes: refused before any work.
  WriteFile(out, Bytes{1, 2, 3});
  const Outcome foreign = PackFile(PutRom(MakeRom({.prg_count = 1})), out, *context_);
  EXPECT_EQ(foreign.kind, Kind::kRefused);
  ASSERT_EQ(foreign.diagnostics.size(), 1u);
  EXPECT_EQ(foreign.diagnostics[0].code, "output-exists");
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
      {"trainer", MakeRom({.prg_count = 1, .chr_count = 1, .flags6 = 0x04, .extra = 512}),
       {"Rom has a 512-byte trainer.  A packed ROM has no place for it."}},
      {"PNG", MakeRom({.prg_count = 0x0D, .chr_count = 0x0A, .signature = {0x89, 'P', 'N', 'G'}}), {kNotInes}},
      {"ZIP", MakeRom({.prg_count = 0x14, .extra = -100000, .signature = {'P', 'K', 3, 4}}), {kNotInes}},
      {"text", MakeRom({.prg_count = 1, .signature = {'N', 'e', 's', ' '}}), {kNotInes}},
      {"AP32 packed", MakeRom({.prg_count = 1, .chr_count = 1, .tail = {7, 0, 0, 'A', 'P', '3', '2'}, .extra = -24000}),
       {"Rom is already packed: it carries the AP32 tag."}},
      {"APRG packed", MakeRom({.prg_count = 16, .tail = {0, 0, 0, 'A', 'P', 'R', 'G'}, .extra = -200000}),
       {"Rom is already packed: it carries the APRG tag."}},
      {"NES 2.0, 4 MB of PRG and more", MakeRom({.prg_count = 1, .flags7 = 0x08, .tail = {0x01}}), {kTooMuchPrg}},
      {"NES 2.0, 256 KB and more CHR, bank by bank",
       MakeRom({.prg_count = 16, .flags7 = 0x08, .tail = {0x10}}),
       {"Rom has 256k of PRG ROM and CHR ROM.  Packed bank by bank it would lose its CHR; trim the PRG to pack it."}},
      {"NES 2.0, 2 MB of CHR cut short", MakeRom({.prg_count = 1, .flags7 = 0x08, .tail = {0x10}}),
       {"Warning: Trimming CHR size down to 128k!", "Rom is 131072 bytes shorter than its header says."}},
      {"NES 2.0, PRG size as an exponent", MakeRom({.prg_count = 14 << 2, .flags7 = 0x08, .tail = {0x0F}}),
       {kExponent}},
      {"NES 2.0, CHR size as an exponent", MakeRom({.prg_count = 1, .chr_count = 13 << 2, .flags7 = 0x08, .tail = {0xF0}}),
       {kExponent}},
  };
  for (const Case& c : cases) {
    PackContext context{*runner_, {}, {}};
    const std::string out = scratch_ / "out.nes";
    const Outcome outcome = PackFile(PutRom(c.rom), out, context);
    EXPECT_EQ(outcome.kind, Outcome::Kind::kRefused) << c.what;
    EXPECT_EQ(outcome.bytes_out, 0) << c.what;
    EXPECT_EQ(Said(outcome), c.lines) << c.what;
    EXPECT_FALSE(fs::exists(out)) << c.what;
  }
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
    PackContext context{*runner_, {}, {}};
    const Bytes rom = MakeRom({.prg_count = 1, .extra = c.extra});
    const std::string out = scratch_ / "out.nes";
    const Bytes prg = Slice(rom, 16, 16384);
    const Bytes stream = std::string(c.mode) == "copy" ? CopyModeStream(prg) : LiteralModeStream(prg);
    const Outcome outcome = PackFile(PutRom(rom), out, context);
    const auto size = static_cast<std::int32_t>(outcome.bytes_out);
    EXPECT_EQ(size, static_cast<std::int32_t>(16 + stream.size()));
    EXPECT_EQ(ReadFile(out).size(), static_cast<std::size_t>(size));
    const std::int64_t growth = size - static_cast<std::int64_t>(rom.size());
    EXPECT_EQ(growth > 0, c.larger);
    std::vector<std::string> warned;
    if (c.extra > 0) {
      warned.push_back("Warning: Rom has " + std::to_string(c.extra) +
                       " bytes after its PRG and CHR data; they are not packed.");
    }
    if (c.larger) warned.push_back("Warning: The packed ROM is " + std::to_string(growth) + " bytes larger than the ROM!");
    EXPECT_EQ(Said(outcome), warned);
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
