// Reading packed ROMs back: layouts, depacking, the plain image, --verify and
// --unpack, and every real ROM through the real compressor.
#include <gtest/gtest.h>

#include <sstream>

#include "cli/cli.h"
#include "engine/unpack.h"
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
    RomSpec rom;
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
    WriteFile(out, {7, 7, 7});
    std::ostringstream printed;
    EXPECT_EQ(cli::RunBatch(c.options, printed, nullptr), c.written ? 0 : 1);
    if (c.written) {
      EXPECT_EQ(ReadFile(out).size(), 16 + 2 * 16384u);
      EXPECT_EQ(printed.str().find("Verif"), std::string::npos) << printed.str();
    } else {
      EXPECT_TRUE(printed.str().starts_with("Verification failed for " + out + ": ")) << printed.str();
      EXPECT_NE(printed.str().find("Unable to pack " + in), std::string::npos);
      EXPECT_EQ(ReadFile(out), (Bytes{7, 7, 7}));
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

// Every real ROM packs with our own compressor, verifies, and unpacks to its
// own blocks.
TEST(RealRoms, PackVerifyAndUnpack) {
  const fs::path shared = SharedDir();
  if (shared.empty()) GTEST_SKIP() << "no reference ROMs beside the project";
  const ScratchDir scratch;
  const ScopedEnv temp("TEMP", scratch.path().string());
  int packed = 0;
  for (const auto& entry : fs::directory_iterator(shared / "roms")) {
    const Bytes rom = ReadFile(entry.path());
    const int prg_count = rom[4];
    const int chr_count = rom[5];
    if (prg_count > 16) continue;  // refused by design
    const bool trim = prg_count == 16 && chr_count > 0;
    const std::string copy = (scratch.path() / entry.path().filename()).string();
    WriteFile(copy, rom);
    std::ostringstream printed;
    ASSERT_EQ(cli::RunBatch({.trim = trim, .verify = true, .apack = kRealApack, .paths = {copy}}, printed, nullptr), 0)
        << printed.str();
    const std::string out = OutputPath(copy);
    EXPECT_NE(printed.str().find("Verified " + out), std::string::npos) << printed.str();
    ASSERT_EQ(cli::RunBatch({.unpack = true, .paths = {out}}, printed, nullptr), 0) << printed.str();
    const Bytes image = ReadFile(PathWithSuffix(out, "_u.nes"));

    Bytes prg = Slice(rom, 16, static_cast<std::size_t>(prg_count) * 16384);
    if (trim) prg.erase(prg.begin() + 12 * 16384, prg.begin() + 15 * 16384);
    const std::size_t chr_size = std::min<std::size_t>(static_cast<std::size_t>(chr_count) * 8192, 131072);
    const Bytes chr = Slice(rom, 16 + static_cast<std::size_t>(prg_count) * 16384, chr_size);
    EXPECT_EQ(Slice(image, 16, prg.size()), prg) << entry.path();
    EXPECT_EQ(Slice(image, 16 + prg.size(), image.size() - 16 - prg.size()), chr) << entry.path();
    EXPECT_LT(fs::file_size(out), rom.size()) << entry.path();
    ++packed;
  }
  EXPECT_GT(packed, 0);
}

}  // namespace
}  // namespace quillfold::testing
