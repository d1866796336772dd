// ROMs with 256 KB of PRG, bank by bank or trimmed to 13 banks: the blocks,
// refusals and the trim option. Their packed images are in pack_test.cpp's
// table with every other shape.
#include <gtest/gtest.h>

#include "tests/engine/fixture.h"

namespace quillfold::testing {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kBank = 16384;

using BankedPack = PackTest;

TEST_F(BankedPack, HandsEachBankToTheCompressorInOrder) {
  const Bytes rom = MakeRom({.prg_count = 16});
  std::vector<int> banks_seen;
  context_->on_block = [&](BlockKind kind, int index, const Bytes& raw) {
    EXPECT_EQ(kind, BlockKind::kBank);
    EXPECT_EQ(raw, Slice(rom, 16 + static_cast<std::size_t>(index) * kBank, kBank));
    banks_seen.push_back(index);
  };
  ASSERT_NE(Pack(PutRom(rom), scratch_ / "out.nes"), 0);
  EXPECT_EQ(banks_seen, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}));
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

TEST_F(TrimmedPack, OptionIsReadAfreshForEachRom) {
  const std::string first = PutRom(MakeRom({.prg_count = 16}), "one.nes");
  const std::string second = PutRom(MakeRom({.prg_count = 16}), "two.nes");
  // The option flips while the first ROM is being packed, as a click on the
  // check box during a batch would.
  context_->on_block = [this](BlockKind, int, const Bytes&) { trim_ = true; };
  BatchDriver driver(log_, *context_, {.enter_program_dir = false});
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
