// ROMs with 256 KB of PRG: bank by bank into the APRG layout, or trimmed to
// 13 banks and packed as AP32.
#include <gtest/gtest.h>

#include "engine/ines.h"
#include "tests/engine/fixture.h"

namespace quillfold::testing {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kBank = 16384;

using BankedPack = PackTest;

TEST_F(BankedPack, CompressesEachBankIntoTheOffsetTable) {
  // An unsupported mapper draws no warning on this road.
  const Bytes rom = MakeRom({.prg_count = 16, .flags6 = 0x10, .flags7 = 0x40, .tail = {7, 8, 9, 0, 0, 0, 0}});
  std::vector<int> banks_seen;
  context_->on_block = [&](BlockKind kind, int index, const Bytes& raw) {
    EXPECT_EQ(kind, BlockKind::kBank);
    EXPECT_EQ(raw, Slice(rom, 16 + static_cast<std::size_t>(index) * kBank, kBank));
    banks_seen.push_back(index);
  };
  const std::string out = scratch_ / "out.nes";

  const std::int32_t size = Pack(PutRom(rom), out);

  const Bytes packed = ReadFile(out);
  ASSERT_EQ(size, static_cast<std::int32_t>(packed.size()));
  EXPECT_EQ(Slice(packed, 0, 12), Slice(rom, 0, 12));  // byte 4 stays 16, 9-11 untouched
  EXPECT_EQ(Slice(packed, 12, 4), (Bytes{0x41, 0x50, 0x52, 0x47}));
  EXPECT_EQ(Slice(packed, 16, 4), (Bytes{0x40, 0, 0, 0}));
  std::size_t streams = 0;
  for (std::size_t bank = 0; bank < 16; ++bank) {
    const Bytes stream = CopyModeStream(Slice(rom, 16 + bank * kBank, kBank));
    const std::uint32_t entry = ines::ReadLe(packed, 16 + 4 * bank, 4);
    EXPECT_EQ(packed[16 + 4 * bank + 3], 0) << bank;
    EXPECT_EQ(Slice(packed, 16 + entry, stream.size()), stream) << bank;
    if (bank < 15) {
      EXPECT_EQ(ines::ReadLe(packed, 16 + 4 * (bank + 1), 4) - entry, stream.size());
    }
    streams += stream.size();
  }
  EXPECT_EQ(packed.size(), 80 + streams);
  EXPECT_TRUE(lines().empty());
  EXPECT_EQ(banks_seen.size(), 16u);
}

TEST_F(BankedPack, RefusesChrItHasNoRoomFor) {
  const std::string out = scratch_ / "out.nes";
  EXPECT_EQ(Pack(PutRom(MakeRom({.prg_count = 16, .chr_count = 1})), out), 0);
  EXPECT_EQ(lines(), std::vector<std::string>{"Rom has 256k of PRG ROM and CHR ROM.  Packed bank by bank "
                                              "it would lose its CHR; trim the PRG to pack it."});
  EXPECT_FALSE(fs::exists(out));
}

TEST_F(BankedPack, FailsWholeWhenOneBankGetsNoStream) {
  SetMode("after:5:nothing");
  RecordRuns();
  const std::string out = scratch_ / "out.nes";
  const Bytes earlier = {1, 2, 3};
  WriteFile(out, earlier);
  EXPECT_EQ(Pack(PutRom(MakeRom({.prg_count = 16})), out), 0);
  EXPECT_EQ(ReadFile(out), earlier);
}

using TrimmedPack = PackTest;

TEST_F(TrimmedPack, KeepsBanks0To11AndTheLastBank) {
  trim_ = true;
  const Bytes rom = MakeRom({.prg_count = 16, .flags6 = 0x10, .flags7 = 0x40});
  const std::string out = scratch_ / "out.nes";

  ASSERT_NE(Pack(PutRom(rom), out), 0);

  Bytes prg = Slice(rom, 16, 12 * kBank);
  const Bytes last = Slice(rom, 16 + 15 * kBank, kBank);
  prg.insert(prg.end(), last.begin(), last.end());
  ASSERT_EQ(prg.size(), 212992u);
  const Bytes packed = ReadFile(out);
  EXPECT_EQ(packed[4], 13);
  EXPECT_EQ(Slice(packed, 12, 4), (Bytes{0x41, 0x50, 0x33, 0x32}));
  EXPECT_EQ(Slice(packed, 16, packed.size() - 16), CopyModeStream(prg));
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "Warning: 256k of PRG ROM.  Trimming down to 208k.  Only DW2 can survive this.",
                         "Warning: Mapper 65 is unsupported!"}));
}

TEST_F(TrimmedPack, PacksTheChrThatFollowsThe256kOfPrg) {
  trim_ = true;
  const Bytes rom = MakeRom({.prg_count = 16, .chr_count = 17});
  const std::string out = scratch_ / "out.nes";

  ASSERT_NE(Pack(PutRom(rom), out), 0);

  const Bytes chr_stream = CopyModeStream(Slice(rom, 16 + 16 * kBank, 131072));
  const Bytes packed = ReadFile(out);
  EXPECT_EQ(ines::ReadLe(packed, 9, 3), chr_stream.size());
  EXPECT_EQ(Slice(packed, 16, chr_stream.size()), chr_stream);
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "Warning: 256k of PRG ROM.  Trimming down to 208k.  Only DW2 can survive this.",
                         "Warning: Trimming CHR size down to 128k!"}));
}

TEST_F(TrimmedPack, OptionIsReadAfreshForEachRom) {
  const std::string first = PutRom(MakeRom({.prg_count = 16}), "one.nes");
  const std::string second = PutRom(MakeRom({.prg_count = 16}), "two.nes");
  // The option flips while the first ROM is being packed, as a click on the
  // check box during a batch would.
  context_->on_block = [this](BlockKind, int, const Bytes&) { trim_ = true; };
  BatchDriver driver(*context_, {.enter_program_dir = false});
  driver.Form_OLEDragDrop({first, second});

  EXPECT_EQ(Slice(ReadFile(scratch_ / "one_k.nes"), 12, 4), (Bytes{'A', 'P', 'R', 'G'}));
  const Bytes trimmed = ReadFile(scratch_ / "two_k.nes");
  EXPECT_EQ(Slice(trimmed, 12, 4), (Bytes{'A', 'P', '3', '2'}));
  EXPECT_EQ(trimmed[4], 13);
}

TEST_F(TrimmedPack, RefusesAShortRomAfterTheWarning) {
  trim_ = true;
  EXPECT_EQ(Pack(PutRom(MakeRom({.prg_count = 16, .extra = -16384})), scratch_ / "out.nes"), 0);
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "Warning: 256k of PRG ROM.  Trimming down to 208k.  Only DW2 can survive this.",
                         "Rom is 16384 bytes shorter than its header says."}));
}

}  // namespace
}  // namespace quillfold::testing
