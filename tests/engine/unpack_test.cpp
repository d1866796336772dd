// Reading packed ROMs back: layouts, depacking, the plain image, --verify and
// --unpack, and every real ROM through the real compressor.
#include <gtest/gtest.h>

#include <iostream>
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

TEST_F(Unpack, VerifyRefusesStreamsThatDoNotDepackAndKeepsTheEarlierOutput) {
  // The test compressor's streams are not aPLib streams.
  const std::string rom = PutRom(MakeRom({.prg_count = 1}), "game.nes");
  const std::string out = scratch_ / "game_k.nes";
  WriteFile(out, {7, 7, 7});
  std::ostringstream printed;
  EXPECT_EQ(cli::RunBatch({.verify = true, .apack = TestApackPath(), .paths = {rom}}, printed, nullptr), 1);
  EXPECT_TRUE(printed.str().starts_with("Verification failed for " + out + ": ")) << printed.str();
  EXPECT_NE(printed.str().find("Unable to pack " + rom), std::string::npos);
  EXPECT_EQ(ReadFile(out), (Bytes{7, 7, 7}));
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
  const std::size_t chr_size = std::min<std::size_t>(static_cast<std::size_t>(chr_count) * 8192, 131072);
  const Bytes chr = Slice(rom, 16 + static_cast<std::size_t>(prg_count) * 16384, chr_size);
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
