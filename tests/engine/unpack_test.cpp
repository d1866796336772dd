// Reading packed ROMs back: layouts, depacking, the plain image, --verify and
// --unpack, and every real ROM through the real compressor.
#include <gtest/gtest.h>

#include <iostream>
#include <sstream>

#include "apack/apack.h"
#include "cli/cli.h"
#include "engine/ines.h"
#include "engine/unpack.h"
#include "engine/verify.h"
#include "tests/engine/fixture.h"

namespace quillfold::testing {
namespace {

namespace fs = std::filesystem;

const std::string kRealApack = QF_REAL_APACK_PATH;

class Unpack : public PackTest {
 protected:
  void UseRealApack() { ResetRunner({.apack = kRealApack}); }
};

TEST_F(Unpack, PackedRomsDepackToTheirBlocks) {
  UseRealApack();
  struct Case {
    RomShape rom;
    bool trim;
    PackedRom::Layout layout;
    std::size_t prg_streams;
  };
  const Case cases[] = {
      {{.prg_count = 2, .chr_count = 3}, false, PackedRom::Layout::kAp32, 1},
      {{.prg_count = 1, .chr_count = 0}, false, PackedRom::Layout::kAp32, 1},
      {{.prg_count = 16}, false, PackedRom::Layout::kAprg, 16},
      {{.prg_count = 16, .chr_count = 2}, true, PackedRom::Layout::kAp32, 1},
  };
  for (const Case& c : cases) {
    trim_ = c.trim;
    const Bytes rom = MakeRom(c.rom);
    const std::string out = scratch_ / "out.nes";
    ASSERT_NE(Pack(PutRom(rom), out), 0);
    std::string why;
    const std::optional<PackedRom> packed = ParsePackedRom(ReadFile(out), &why);
    ASSERT_TRUE(packed) << why;
    EXPECT_EQ(packed->layout, c.layout);
    EXPECT_EQ(packed->prg_streams.size(), c.prg_streams);
    const std::optional<DepackedRom> depacked = DepackRom(*packed, &why);
    ASSERT_TRUE(depacked) << why;

    Bytes prg = Slice(rom, 16, static_cast<std::size_t>(c.rom.prg_count) * 16384);
    if (c.trim) prg.erase(prg.begin() + 12 * 16384, prg.begin() + 15 * 16384);
    const std::size_t chr_at = 16 + static_cast<std::size_t>(c.rom.prg_count) * 16384;
    EXPECT_EQ(depacked->prg, prg);
    EXPECT_EQ(depacked->chr, Slice(rom, chr_at, static_cast<std::size_t>(c.rom.chr_count) * 8192));

    const Bytes image = ToInes(*depacked);
    EXPECT_EQ(Slice(image, 0, 4), Slice(rom, 0, 4));
    EXPECT_EQ(image[4], c.trim ? 13 : c.rom.prg_count);
    EXPECT_EQ(Slice(image, 9, 7), Bytes(7, 0));
    EXPECT_EQ(image.size(), 16 + prg.size() + depacked->chr.size());
  }
}

TEST(ParsePackedRom, RejectsWhatIsNotAPackedRom) {
  Bytes ap32 = MakeRom({.prg_count = 1, .chr_count = 1});
  ap32.resize(100);
  std::copy_n("AP32", 4, ap32.begin() + 12);
  Bytes chr_too_long = ap32;
  chr_too_long[9] = 200;  // CHR stream would run past the end
  Bytes aprg(200, 0);
  std::copy_n("APRG", 4, aprg.begin() + 12);
  for (int bank = 0; bank < 16; ++bank) aprg[16 + 4 * static_cast<std::size_t>(bank)] = static_cast<std::uint8_t>(64 + bank);
  Bytes aprg_bad_start = aprg;
  aprg_bad_start[16] = 60;
  Bytes aprg_high_byte = aprg;
  aprg_high_byte[16 + 4 * 3 + 3] = 1;
  Bytes aprg_backwards = aprg;
  aprg_backwards[16 + 4 * 5] = 64;

  std::string why;
  EXPECT_TRUE(ParsePackedRom(aprg, &why)) << why;
  const struct {
    const char* what;
    Bytes file;
  } cases[] = {
      {"too short", Bytes(16, 0)},
      {"plain iNES", MakeRom({.prg_count = 1})},
      {"CHR past end", chr_too_long},
      {"table start", aprg_bad_start},
      {"entry high byte", aprg_high_byte},
      {"entries go back", aprg_backwards},
  };
  for (const auto& c : cases) {
    why.clear();
    EXPECT_FALSE(ParsePackedRom(c.file, &why)) << c.what;
    EXPECT_FALSE(why.empty()) << c.what;
  }
}

// An AP32 packed ROM of the given streams, with header bytes 4-6 as given.
Bytes Ap32File(std::uint8_t prg_count, std::uint8_t chr_count, std::uint8_t flags6, const Bytes& prg_stream,
               const Bytes& chr_stream) {
  Bytes file = MakeRom({.prg_count = prg_count, .chr_count = chr_count, .flags6 = flags6});
  file.resize(16);
  std::copy_n("AP32", 4, file.begin() + 12);
  if (chr_count > 0) ines::WriteLe(file, 9, 3, static_cast<std::uint32_t>(chr_stream.size()));
  file.insert(file.end(), chr_stream.begin(), chr_stream.end());
  file.insert(file.end(), prg_stream.begin(), prg_stream.end());
  return file;
}

// An APRG packed ROM whose header gives `prg_count` banks, of the given bank streams.
Bytes AprgFile(std::uint8_t prg_count, const std::vector<Bytes>& streams) {
  Bytes file = MakeRom({.prg_count = prg_count});
  file.resize(16);
  file.resize(16 + 64, 0);
  std::copy_n("APRG", 4, file.begin() + 12);
  for (std::size_t bank = 0; bank < streams.size(); ++bank) {
    ines::WriteLe(file, 16 + 4 * bank, 3, static_cast<std::uint32_t>(file.size() - 16));
    file.insert(file.end(), streams[bank].begin(), streams[bank].end());
  }
  return file;
}

Bytes Packed(std::size_t size, std::uint8_t fill = 0x5A) { return apack::Compress(Bytes(size, fill)); }

TEST_F(Unpack, DepacksNoMoreThanTheHeaderGivesAndSaysWhy) {
  std::vector<Bytes> banks(16, Packed(16384));
  std::vector<Bytes> huge_bank = banks;
  huge_bank[3] = Packed(1 << 20);
  const struct {
    const char* what;
    Bytes file;
    std::string why;
  } cases[] = {
      {"APRG bank of 1 MB", AprgFile(16, huge_bank), "the bank 3 stream depacks to more than the 16384 bytes its header gives"},
      {"APRG header of 15 banks", AprgFile(15, banks), "its header gives 15 banks of PRG, not the 16 its bank table holds"},
      {"AP32 PRG shorter than its header", Ap32File(2, 0, 0, Packed(16384), {}),
       "the PRG stream depacks to 16384 bytes, not the 32768 its header gives"},
      {"AP32 PRG longer than its header", Ap32File(1, 0, 0, Packed(16385), {}),
       "the PRG stream depacks to more than the 16384 bytes its header gives"},
      {"AP32 CHR longer than its header", Ap32File(1, 1, 0, Packed(16384), Packed(16384)),
       "the CHR stream depacks to more than the 8192 bytes its header gives"},
      {"AP32 CHR shorter than its header", Ap32File(1, 2, 0, Packed(16384), Packed(8192)),
       "the CHR stream depacks to 8192 bytes, not the 16384 its header gives"},
      {"AP32 capped CHR past 128 KB", Ap32File(1, 17, 0, Packed(16384), Packed(139264)),
       "the CHR stream depacks to more than the 131072 bytes its header gives"},
      {"corrupt stream", Ap32File(1, 0, 0, Bytes{0x41, 0xFE}, {}), "the PRG stream is corrupt"},
      {"stream cut short", Ap32File(1, 0, 0, Bytes{0x41}, {}), "the PRG stream ends before its end marker"},
  };
  for (const auto& c : cases) {
    const std::string in = PutRom(c.file, "packed.nes");
    const std::string out = scratch_ / "packed_u.nes";
    std::string why;
    EXPECT_EQ(UnpackFile(in, out, &why), 0) << c.what;
    EXPECT_EQ(why, c.why) << c.what;
    EXPECT_FALSE(fs::exists(out)) << c.what;
  }
}

TEST_F(Unpack, WritesAHeaderThatDescribesTheFileWritten) {
  const struct {
    const char* what;
    Bytes file;
    std::uint8_t prg_count, chr_count, flags6;
    std::size_t size;
  } cases[] = {
      {"capped CHR", Ap32File(1, 17, 0x10, Packed(16384), Packed(131072)), 1, 16, 0x10, 16 + 16384 + 131072},
      {"trainer flag of no trainer", Ap32File(2, 1, 0x15, Packed(32768), Packed(8192)), 2, 1, 0x11, 16 + 32768 + 8192},
      {"trimmed", Ap32File(13, 0, 0, Packed(13 * 16384), {}), 13, 0, 0, 16 + 13 * 16384},
      {"banked", AprgFile(16, std::vector<Bytes>(16, Packed(16384))), 16, 0, 0, 16 + 16 * 16384},
  };
  for (const auto& c : cases) {
    const std::string in = PutRom(c.file, "packed.nes");
    const std::string out = scratch_ / "packed_u.nes";
    fs::remove(out);  // the last case's
    const Outcome outcome = UnpackRom(in);
    EXPECT_EQ(outcome.kind, Outcome::Kind::kPacked) << c.what;
    EXPECT_EQ(outcome.bytes_out, static_cast<std::int64_t>(c.size)) << c.what;
    EXPECT_EQ(LogLines(outcome), std::vector<std::string>{"Unpacked " + in + " into " + out + " (" +
                                                    std::to_string(c.size) + " bytes)."})
        << c.what;
    const Bytes image = ReadFile(out);
    ASSERT_EQ(image.size(), c.size) << c.what;
    EXPECT_EQ(image[4], c.prg_count) << c.what;
    EXPECT_EQ(image[5], c.chr_count) << c.what;
    EXPECT_EQ(image[6], c.flags6) << c.what;
  }
}

TEST_F(Unpack, ReportsARefusalWithItsReason) {
  const std::string in = PutRom(Ap32File(2, 0, 0, Packed(16384), {}), "short.nes");
  std::ostringstream printed;
  EXPECT_EQ(cli::RunBatch({.unpack = true, .paths = {in}}, printed, nullptr), 1);
  EXPECT_EQ(printed.str(), "Unable to unpack " + in +
                               ": the PRG stream depacks to 16384 bytes, not the 32768 its header gives\n");
  EXPECT_FALSE(fs::exists(scratch_ / "short_u.nes"));
}

TEST(UnpackOptions, PackOnlyOptionsAreAUsageError) {
  const std::vector<std::string> pack_only[] = {
      {"--unpack", "--trim", "a.nes"},
      {"--verify", "--unpack", "a.nes"},
      {"--unpack", "--apack", "/bin/apack", "a.nes"},
      {"--apack=/bin/apack", "--unpack", "a.nes"},
      {"--unpack", "--no-verify", "a.nes"},
      {"--unpack", "--time-limit", "0", "a.nes"},
      {"--time-limit=5", "--unpack", "a.nes"},
  };
  for (const auto& args : pack_only) {
    cli::Options options;
    std::string error;
    EXPECT_EQ(cli::ParseArguments(args, &options, &error), cli::Parsed::kUsageError) << args[1];
    EXPECT_NE(error.find("does not go with --unpack"), std::string::npos) << error;
  }
  cli::Options options;
  std::string error;
  EXPECT_EQ(cli::ParseArguments({"--unpack", "-j", "4", "a.nes"}, &options, &error), cli::Parsed::kRun) << error;
}

TEST_F(Unpack, VerifyRefusesStreamsThatDoNotDepackAndKeepsTheEarlierOutput) {
  // In this mode the test compressor exits 0 with the block twice, no stream.
  SetMode("grow");
  const Bytes rom = MakeRom({.prg_count = 1});
  const std::string in = PutRom(rom, "game.nes");
  const std::string out = scratch_ / "game_k.nes";
  struct Case {
    const char* what;
    cli::Options options;
    bool written;
  };
  const Case cases[] = {
      {"by default", {.apack = TestApackPath(), .paths = {in}}, false},
      {"with --verify", {.verify = true, .apack = TestApackPath(), .paths = {in}}, false},
      {"with --no-verify", {.no_verify = true, .apack = TestApackPath(), .paths = {in}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(out, EarlierPackedRom(19, 7));
    std::ostringstream printed;
    EXPECT_EQ(cli::RunBatch(c.options, printed, nullptr), c.written ? 0 : 1);
    if (c.written) {
      EXPECT_EQ(ReadFile(out).size(), 16 + 2 * 16384u);
      EXPECT_EQ(printed.str().find("Verif"), std::string::npos) << printed.str();
    } else {
      EXPECT_TRUE(printed.str().starts_with("Verification failed for " + out + ": ")) << printed.str();
      EXPECT_NE(printed.str().find("Unable to pack " + in), std::string::npos);
      EXPECT_EQ(ReadFile(out), EarlierPackedRom(19, 7));
    }
  }
}

TEST_F(Unpack, VerifyNamesTheMismatchedBlock) {
  UseRealApack();
  const Bytes rom = MakeRom({.prg_count = 1, .chr_count = 1});
  std::string reason;
  context_->check = [&](const Bytes& image, const std::vector<PackedBlock>& blocks) {
    std::vector<PackedBlock> altered = blocks;
    altered.back().raw[100] ^= 1;
    EXPECT_EQ(VerifyPackedImage(image, blocks), "");
    reason = VerifyPackedImage(image, altered);
    return std::string();
  };
  ASSERT_NE(Pack(PutRom(rom), scratch_ / "out.nes"), 0);
  EXPECT_EQ(reason, "the CHR stream does not depack to the bytes that were packed");
}

// Packs `rom` (a copy named `name` in `scratch`) with our own compressor and
// --verify, unpacks the packed ROM, and checks that the plain file holds the
// blocks the pack took: the PRG (banks 0-11 and 15 when trimmed) and the CHR
// up to its cap.
void PackVerifyUnpack(const Bytes& rom, const std::string& name, bool trim, const fs::path& scratch) {
  SCOPED_TRACE(name);
  const int prg_count = rom[4];
  const int chr_count = rom[5];
  const std::string copy = (scratch / name).string();
  WriteFile(copy, rom);
  std::ostringstream printed;
  ASSERT_EQ(cli::RunBatch({.trim = trim, .verify = true, .apack = kRealApack, .paths = {copy}}, printed, nullptr), 0)
      << printed.str();
  const std::string out = OutputPath(copy);
  EXPECT_NE(printed.str().find("Verified " + out), std::string::npos) << printed.str();
  ASSERT_EQ(cli::RunBatch({.unpack = true, .paths = {out}}, printed, nullptr), 0) << printed.str();
  const Bytes image = ReadFile(PathWithSuffix(out, "_u.nes"));

  Bytes prg = Slice(rom, 16, static_cast<std::size_t>(prg_count) * 16384);
  if (trim && prg_count == 16) prg.erase(prg.begin() + 12 * 16384, prg.begin() + 15 * 16384);
  // A NES 2.0 header's byte 9 holds the CHR count's high bits.
  const std::size_t chr_units = static_cast<std::size_t>(chr_count) + ((rom[7] & 0x0C) == 0x08 ? (rom[9] >> 4) * 256u : 0u);
  const std::size_t chr_size = std::min<std::size_t>(chr_units * 8192, 131072);
  const Bytes chr = Slice(rom, 16 + static_cast<std::size_t>(prg_count) * 16384, chr_size);
  // The plain file's header gives the sizes of what it holds.
  EXPECT_EQ(image[4], prg.size() / 16384);
  EXPECT_EQ(image[5], chr.size() / 8192);
  EXPECT_EQ(Slice(image, 9, 7), Bytes(7, 0));
  EXPECT_EQ(Slice(image, 16, prg.size()), prg);
  EXPECT_EQ(Slice(image, 16 + prg.size(), image.size() - 16 - prg.size()), chr);
  EXPECT_LT(fs::file_size(out), rom.size());
}

// Every shape of ROM the engine packs, made here, and every real ROM beside
// the project when it is there, packs with our own compressor, verifies, and
// unpacks to its own blocks.
TEST(RealCompressor, PackVerifyAndUnpackEveryShape) {
  const ScratchDir scratch;
  const ScopedEnv temp("TEMP", scratch.path().string());
  const struct {
    const char* name;
    RomShape shape;
    bool trim;
  } shapes[] = {
      {"prg-chr.nes", {.prg_count = 2, .chr_count = 2}, false},
      {"prg-only.nes", {.prg_count = 1}, false},
      {"chr-capped.nes", {.prg_count = 1, .chr_count = 17}, false},
      {"banked.nes", {.prg_count = 16}, false},
      {"trimmed.nes", {.prg_count = 16}, true},
      {"trimmed-chr.nes", {.prg_count = 16, .chr_count = 1}, true},
      {"nes2.nes", {.prg_count = 1, .chr_count = 16, .flags6 = 0x60, .flags7 = 0x18}, false},
      {"nes2-chr-capped.nes", {.prg_count = 1, .chr_count = 2, .flags7 = 0x08, .tail = {0x10}, .extra = 131072 - 16384},
       false},
  };
  for (const auto& shape : shapes) PackVerifyUnpack(MakeRom(shape.shape), shape.name, shape.trim, scratch.path());

  const fs::path shared = SharedDir();
  if (shared.empty()) {
    std::cout << "[ NOTE     ] no ../shared/roms beside the project: its real ROMs were left out\n";
    return;
  }
  for (const auto& entry : fs::directory_iterator(shared / "roms")) {
    const Bytes rom = ReadFile(entry.path());
    const int prg_count = rom[4];
    if (prg_count > 16) continue;  // refused by design
    const bool trim = prg_count == 16 && rom[5] > 0;
    PackVerifyUnpack(rom, entry.path().filename().string(), trim, scratch.path());
  }
}

}  // namespace
}  // namespace quillfold::testing
