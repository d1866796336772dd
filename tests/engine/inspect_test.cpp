// Packed ROMs looked at where they lie: the verdict on each crafted file, by
// a test (streams depacked) and by a listing (header and size only), and the
// walk of files, folders and zips with its counts and order.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "engine/ines.h"
#include "engine/inspect.h"
#include "engine/packed_header.h"
#include "tests/support/support.h"
#include "tests/support/zip_writer.h"

namespace quillfold::testing {
namespace {

namespace fs = std::filesystem;

struct Verdict {
  RomState state;
  RomFault fault;
  std::string reason;
};

struct Crafted {
  const char* what;
  Bytes file;
  Verdict tested;  // with every stream depacked
  Verdict listed;  // from the header and the size alone
  std::optional<PackedLayout> layout;
  std::uint32_t prg_size = 0;
  std::uint32_t chr_size = 0;
};

const Verdict kGood{RomState::kGood, RomFault::kNone, ""};

std::vector<Crafted> CraftedRoms() {
  const Bytes prg = PackedStreamOf(32768, 1);
  const Bytes chr = PackedStreamOf(8192, 2);
  const std::vector<Bytes> banks(16, PackedStreamOf(16384, 3));
  const Bytes good_ap32 = PackedAp32(2, 1, prg, chr);

  Bytes cut_short = good_ap32;
  cut_short.resize(cut_short.size() - 3);
  Bytes trailing = good_ap32;
  trailing.push_back(0x55);
  Bytes chr_past_end = good_ap32;
  ines::WriteLe(chr_past_end, 9, 3, static_cast<std::uint32_t>(good_ap32.size()));
  Bytes wrong_tag = good_ap32;
  wrong_tag[15] = '3';
  Bytes bank_past_end = PackedAprg(16, banks);
  ines::WriteLe(bank_past_end, 16 + 4 * 9, 3, 0x100000);
  Bytes table_start = PackedAprg(16, banks);
  table_start[16] = 60;
  Bytes corrupt = PackedAp32(1, 0, Bytes{0x41, 0xFE}, {});
  Bytes tag_only(16, 0);
  std::copy_n("NES\x1a", 4, tag_only.begin());
  std::copy_n("AP32", 4, tag_only.begin() + 12);

  const std::string prg_past = "the PRG stream ends before its end marker";
  return {
      {"good AP32", good_ap32, kGood, kGood, PackedLayout::kAp32, 32768, 8192},
      {"good AP32 without CHR", PackedAp32(2, 0, prg, {}), kGood, kGood, PackedLayout::kAp32, 32768, 0},
      {"good APRG", PackedAprg(16, banks), kGood, kGood, PackedLayout::kAprg, 262144, 0},
      {"CHR capped at 128 KB", PackedAp32(1, 17, PackedStreamOf(16384, 4), PackedStreamOf(131072, 5)), kGood, kGood,
       PackedLayout::kAp32, 16384, 131072},
      {"stream cut short", cut_short, {RomState::kDamaged, RomFault::kStreamCutShort, prg_past}, kGood,
       PackedLayout::kAp32, 32768, 8192},
      {"trailing bytes", trailing,
       {RomState::kDamaged, RomFault::kTrailingBytes, "the PRG stream has bytes after its end"}, kGood,
       PackedLayout::kAp32, 32768, 8192},
      {"CHR length past the end", chr_past_end,
       {RomState::kDamaged, RomFault::kPastEnd, "its CHR stream length runs past the end"},
       {RomState::kDamaged, RomFault::kPastEnd, "its CHR stream length runs past the end"}, PackedLayout::kAp32},
      {"bank offset past the end", bank_past_end,
       {RomState::kDamaged, RomFault::kPastEnd, "bank 8 has no stream"},
       {RomState::kDamaged, RomFault::kPastEnd, "bank 8 has no stream"}, PackedLayout::kAprg},
      {"bank table not at 64", table_start,
       {RomState::kDamaged, RomFault::kBadTable, "its bank table does not start at 64"},
       {RomState::kDamaged, RomFault::kBadTable, "its bank table does not start at 64"}, PackedLayout::kAprg},
      {"APRG header of 15 banks", PackedAprg(15, banks),
       {RomState::kDamaged, RomFault::kBadCount, "its header gives 15 banks of PRG, not the 16 its bank table holds"},
       {RomState::kDamaged, RomFault::kBadCount, "its header gives 15 banks of PRG, not the 16 its bank table holds"},
       PackedLayout::kAprg, 262144},
      {"PRG shorter than the header gives", PackedAp32(3, 1, prg, chr),
       {RomState::kDamaged, RomFault::kStreamTooShort, "the PRG stream depacks to 32768 bytes, not the 49152 its header gives"},
       kGood, PackedLayout::kAp32, 49152, 8192},
      {"PRG and CHR both short: the PRG's fault, as an unpack finds it", PackedAp32(3, 2, prg, chr),
       {RomState::kDamaged, RomFault::kStreamTooShort, "the PRG stream depacks to 32768 bytes, not the 49152 its header gives"},
       kGood, PackedLayout::kAp32, 49152, 16384},
      {"CHR longer than the header gives", PackedAp32(2, 1, prg, PackedStreamOf(16384, 2)),
       {RomState::kDamaged, RomFault::kStreamTooLong, "the CHR stream depacks to more than the 8192 bytes its header gives"},
       kGood, PackedLayout::kAp32, 32768, 8192},
      {"bank longer than 16 KB", PackedAprg(16, [&] {
         std::vector<Bytes> more = banks;
         more[5] = PackedStreamOf(16385, 3);
         return more;
       }()),
       {RomState::kDamaged, RomFault::kStreamTooLong, "the bank 5 stream depacks to more than the 16384 bytes its header gives"},
       kGood, PackedLayout::kAprg, 262144},
      {"corrupt stream", corrupt, {RomState::kDamaged, RomFault::kStreamCorrupt, "the PRG stream is corrupt"}, kGood,
       PackedLayout::kAp32, 16384},
      {"tag and nothing else", tag_only, {RomState::kDamaged, RomFault::kTooShort, "it is too short"},
       {RomState::kDamaged, RomFault::kTooShort, "it is too short"}, PackedLayout::kAp32},
      {"wrong tag", wrong_tag, {RomState::kNotPacked, RomFault::kPlainRom, "a plain iNES ROM"},
       {RomState::kNotPacked, RomFault::kPlainRom, "a plain iNES ROM"}, std::nullopt},
      {"plain iNES ROM", MakeRom({.prg_count = 1, .chr_count = 1}),
       {RomState::kNotPacked, RomFault::kPlainRom, "a plain iNES ROM"},
       {RomState::kNotPacked, RomFault::kPlainRom, "a plain iNES ROM"}, std::nullopt},
      {"not a ROM", Bytes(300, 'x'), {RomState::kNotPacked, RomFault::kNotRom, "not an iNES ROM"},
       {RomState::kNotPacked, RomFault::kNotRom, "not an iNES ROM"}, std::nullopt},
      {"shorter than a header", Bytes(5, 'N'), {RomState::kNotPacked, RomFault::kNotRom, "not an iNES ROM"},
       {RomState::kNotPacked, RomFault::kNotRom, "not an iNES ROM"}, std::nullopt},
  };
}

TEST(InspectBytes, GivesEachCraftedFileItsVerdictTestedAndListed) {
  for (const Crafted& c : CraftedRoms()) {
    for (const bool decode : {true, false}) {
      const Verdict& expected = decode ? c.tested : c.listed;
      const std::size_t given = decode ? c.file.size() : std::min(c.file.size(), kPackedHeadSize);
      const RomReport report = InspectBytes(std::span(c.file).first(given), c.file.size(), decode);
      const std::string label = std::string(c.what) + (decode ? ", tested" : ", listed");
      EXPECT_EQ(report.state, expected.state) << label;
      EXPECT_EQ(report.fault, expected.fault) << label;
      EXPECT_EQ(report.reason, expected.reason) << label;
      EXPECT_EQ(report.layout, c.layout) << label;
      EXPECT_EQ(report.prg_size, c.prg_size) << label;
      EXPECT_EQ(report.chr_size, c.chr_size) << label;
      EXPECT_EQ(report.packed_size, c.file.size()) << label;
    }
  }
}

// Each fault has a code of its own for scripts, as each diagnostic of a pack
// has; a good file has none.
TEST(FaultCode, EachFaultHasItsOwn) {
  std::set<std::string_view> codes;
  for (int fault = static_cast<int>(RomFault::kPlainRom); fault <= static_cast<int>(RomFault::kTrailingBytes); ++fault) {
    const std::string_view code = FaultCode(static_cast<RomFault>(fault));
    EXPECT_FALSE(code.empty()) << fault;
    EXPECT_EQ(code.find_first_not_of("abcdefghijklmnopqrstuvwxyz-"), std::string_view::npos) << code;
    EXPECT_TRUE(codes.insert(code).second) << code;
  }
  EXPECT_EQ(FaultCode(RomFault::kNone), "");
  EXPECT_EQ(FaultCode(RomFault::kTrailingBytes), "trailing-bytes");
  EXPECT_EQ(FaultCode(RomFault::kPastEnd), "past-end");
  EXPECT_EQ(FaultCode(RomFault::kPlainRom), "not-packed");
}

// The header's extents: streams back to back, filling the file after the
// header (and the table), each to depack to its share of the header's sizes.
TEST(ReadPackedHeader, SplitsTheFileIntoItsStreams) {
  const Bytes prg = PackedStreamOf(32768, 1);
  const Bytes chr = PackedStreamOf(8192, 2);
  const HeaderReading ap32 = ReadPackedHeader(PackedAp32(2, 1, prg, chr), 16 + prg.size() + chr.size());
  ASSERT_TRUE(ap32.header);
  ASSERT_EQ(ap32.header->streams.size(), 2u);
  EXPECT_EQ(ap32.header->streams[0].Name(), "CHR");
  EXPECT_EQ(ap32.header->streams[0].offset, 16u);
  EXPECT_EQ(ap32.header->streams[0].length, chr.size());
  EXPECT_EQ(ap32.header->streams[0].size, 8192u);
  EXPECT_EQ(ap32.header->streams[1].Name(), "PRG");
  EXPECT_EQ(ap32.header->streams[1].offset, 16 + chr.size());
  EXPECT_EQ(ap32.header->streams[1].length, prg.size());

  std::vector<Bytes> banks;
  for (int bank = 0; bank < 16; ++bank) banks.push_back(PackedStreamOf(16384, static_cast<std::uint8_t>(bank)));
  const Bytes aprg = PackedAprg(16, banks);
  const HeaderReading banked = ReadPackedHeader(std::span(aprg).first(kPackedHeadSize), aprg.size());
  ASSERT_TRUE(banked.header);
  ASSERT_EQ(banked.header->streams.size(), 16u);
  std::uint64_t at = 80;
  for (std::size_t bank = 0; bank < 16; ++bank) {
    const PackedStream& stream = banked.header->streams[bank];
    EXPECT_EQ(stream.Name(), "bank " + std::to_string(bank));
    EXPECT_EQ(stream.offset, at);
    EXPECT_EQ(stream.length, banks[bank].size());
    EXPECT_EQ(stream.size, 16384u);
    at += stream.length;
  }
  EXPECT_EQ(at, aprg.size());

  // Larger than any packed ROM: only its tag is looked at.
  const HeaderReading huge = ReadPackedHeader(PackedAp32(2, 1, prg, chr), std::uint64_t{1} << 30);
  EXPECT_EQ(huge.state, RomState::kDamaged);
  EXPECT_EQ(huge.fault, RomFault::kTooLarge);
  EXPECT_FALSE(huge.header);
}

class InspectWalk : public ::testing::Test {
 protected:
  std::string Put(const std::string& name, const Bytes& data) { return scratch_.Put(name, data); }
  std::string At(const std::string& name) const { return scratch_.At(name); }

  struct Seen {
    std::vector<RomReport> reports;
    std::vector<std::pair<std::string, std::string>> notes;  // code, text
    std::vector<InspectTally> progress;
    InspectTally tally;
  };
  Seen Inspect(const std::vector<std::string>& paths, bool decode, int jobs) {
    Seen seen;
    seen.tally = InspectPackedRoms(paths, {.decode = decode, .jobs = jobs},
                                   {.on_rom = [&](const RomReport& r) { seen.reports.push_back(r); },
                                    .on_note = [&](const Diagnostic& note) { seen.notes.emplace_back(note.code, note.text); },
                                    .on_progress = [&](const InspectTally& t) { seen.progress.push_back(t); }});
    return seen;
  }

  ScratchDir scratch_;
};

TEST_F(InspectWalk, FilesFoldersAndZipsInOrderWithTheirCounts) {
  const Bytes prg = PackedStreamOf(16384, 7);
  const Bytes good = PackedAp32(1, 0, prg, {});
  Bytes damaged = good;
  damaged.resize(damaged.size() - 2);
  const Bytes plain = MakeRom({.prg_count = 1});
  const std::string a = Put("card/a_k.nes", good);
  const std::string b = Put("card/b_k.nes", damaged);
  const std::string c = Put("card/sub/c.NES", plain);
  Put("card/notes.txt", Bytes(10, 'x'));  // not a .nes or .zip: not looked at
  const std::string zip = Put("card/set.zip", MakeZip({{"d_k.nes", good}, {"readme.txt", {1}}, {"e.nes", damaged}}));
  fs::create_directories(At("empty"));
  const std::string missing = At("missing_k.nes");

  for (const int jobs : {1, 4}) {
    for (const bool decode : {true, false}) {
      const Seen seen = Inspect({At("card"), At("empty"), missing}, decode, jobs);
      std::vector<std::string> inputs;
      for (const RomReport& r : seen.reports) inputs.push_back(r.input);
      EXPECT_EQ(inputs, (std::vector<std::string>{a, b, zip + ":d_k.nes", zip + ":e.nes", c, missing}));
      ASSERT_EQ(seen.reports.size(), 6u);
      EXPECT_EQ(seen.reports[0].state, RomState::kGood);
      EXPECT_EQ(seen.reports[1].state, decode ? RomState::kDamaged : RomState::kGood);
      EXPECT_EQ(seen.reports[2].state, RomState::kGood);
      EXPECT_EQ(seen.reports[3].state, decode ? RomState::kDamaged : RomState::kGood);
      EXPECT_EQ(seen.reports[4].state, RomState::kNotPacked);
      EXPECT_EQ(seen.reports[5].state, RomState::kUnreadable);
      EXPECT_EQ(seen.reports[5].fault, RomFault::kCannotRead);
      EXPECT_EQ(seen.reports[5].reason, "No such file or directory");
      EXPECT_EQ(seen.notes, (std::vector<std::pair<std::string, std::string>>{
                                {"no-rom", "Folder " + At("empty") + " holds no ROM."}}));

      const InspectTally& t = seen.tally;
      EXPECT_EQ(t.total, 6u);
      EXPECT_EQ(t.done, 6u);
      EXPECT_EQ(t.good, decode ? 2u : 4u);
      EXPECT_EQ(t.damaged, decode ? 2u : 0u);
      EXPECT_EQ(t.not_packed, 1u);
      EXPECT_EQ(t.unreadable, 1u);
      EXPECT_EQ(t.prg_bytes, t.good * 16384);
      EXPECT_EQ(t.packed_bytes, decode ? 2 * good.size() : 2 * good.size() + 2 * damaged.size());
      EXPECT_EQ(t.unpacked_bytes, t.good * (16 + 16384));
      // Progress before each report and after it, the done count rising by one.
      ASSERT_EQ(seen.progress.size(), 12u);
      for (std::size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(seen.progress[2 * i].done, i);
        EXPECT_EQ(seen.progress[2 * i].current, inputs[i]);
        EXPECT_EQ(seen.progress[2 * i + 1].done, i + 1);
      }
    }
  }
}

TEST_F(InspectWalk, WhatCannotBeReadOrIsTooLargeIsSaidSo) {
  const std::string zip = Put("broken.zip", Bytes(100, 'z'));
  const std::string huge = Put("huge_k.nes", PackedAp32(1, 0, PackedStreamOf(16384, 1), {}));
  fs::resize_file(huge, std::uintmax_t{64} << 20);  // sparse: a tag, then far too much
  const std::string huge_plain = Put("huge.nes", MakeRom({.prg_count = 1}));
  fs::resize_file(huge_plain, std::uintmax_t{64} << 20);
  const std::string encrypted = Put("locked.zip", MakeZip({{"x_k.nes", Bytes(100, 1), 8, 1}}));

  const Seen seen = Inspect({zip, huge, huge_plain, encrypted}, true, 0);
  ASSERT_EQ(seen.reports.size(), 4u);
  EXPECT_EQ(seen.reports[0].input, zip);
  EXPECT_EQ(seen.reports[0].state, RomState::kUnreadable);
  EXPECT_FALSE(seen.reports[0].reason.empty());
  EXPECT_EQ(seen.reports[1].state, RomState::kDamaged);
  EXPECT_EQ(seen.reports[1].fault, RomFault::kTooLarge);
  EXPECT_EQ(seen.reports[1].packed_size, std::uint64_t{64} << 20);
  EXPECT_EQ(seen.reports[2].state, RomState::kNotPacked);
  EXPECT_EQ(seen.reports[3].input, encrypted + ":x_k.nes");
  EXPECT_EQ(seen.reports[3].state, RomState::kUnreadable);
  EXPECT_EQ(seen.tally.unreadable, 2u);
}

TEST_F(InspectWalk, AStopHandsOnOnlyWhatWasDone) {
  std::vector<std::string> paths;
  for (int i = 0; i < 20; ++i) paths.push_back(Put("r" + std::to_string(i) + "_k.nes", PackedAp32(1, 0, PackedStreamOf(16384, 1), {})));
  std::atomic<bool> stop{false};
  std::size_t seen = 0;
  const InspectTally tally = InspectPackedRoms(paths, {.jobs = 2, .stop = &stop}, {.on_rom = [&](const RomReport&) {
                                                 if (++seen == 3) stop = true;
                                               }});
  EXPECT_EQ(tally.total, 20u);
  EXPECT_EQ(seen, 3u);
  EXPECT_EQ(tally.done, 3u);
}

}  // namespace
}  // namespace quillfold::testing
