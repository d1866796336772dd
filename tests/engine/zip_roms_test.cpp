// ROMs in zip archives: which entries an archive gives and where they go, the
// packed bytes (the same as from a file holding the entry), and the reasons
// an entry or an archive is refused with.
#include <gtest/gtest.h>

#include "engine/zip_roms.h"
#include "tests/engine/fixture.h"
#include "tests/support/zip_writer.h"

namespace quillfold::testing {
namespace {

namespace fs = std::filesystem;

class ZipRoms : public PackTest {
 protected:
  std::string PutZip(const std::vector<ZipItem>& items, const std::string& name = "set.zip") {
    const std::string path = scratch_ / name;
    WriteFile(path, MakeZip(items));
    return path;
  }
};

TEST_F(ZipRoms, AnArchiveGivesItsNesEntriesInOrderUnderTheirFileNames) {
  const Bytes rom = MakeRom({.prg_count = 1});
  const std::string zip = PutZip({
      {"zelda.nes", rom},
      {"readme.txt", {'h', 'i'}},
      {"roms/", {}},
      {"roms/usa/Metroid.NES", rom},
      {"../../escape.nes", rom},
      {"C:\\games\\drive.nes", rom},
      {"/absolute/root.nes", rom},
      {"a.nes/", {}},
      {"alpha.nes", rom},
  });
  const ZipContents contents = RomsInZip(zip);
  EXPECT_FALSE(contents.refusal);
  EXPECT_FALSE(contents.note);
  std::vector<std::string> labels, files, outputs;
  for (const ZipRom& r : contents.roms) {
    labels.push_back(r.label);
    files.push_back(r.file_name);
    outputs.push_back(ZipRomOutputPath(zip, r));
    EXPECT_EQ(r.size, rom.size());
  }
  EXPECT_EQ(labels, (std::vector<std::string>{zip + ":zelda.nes", zip + ":roms/usa/Metroid.NES", zip + ":../../escape.nes",
                                              zip + ":C:\\games\\drive.nes", zip + ":/absolute/root.nes",
                                              zip + ":alpha.nes"}));
  EXPECT_EQ(files, (std::vector<std::string>{"zelda.nes", "Metroid.NES", "escape.nes", "drive.nes", "root.nes", "alpha.nes"}));
  // Every output lands beside the archive, never where the entry's folders point.
  for (const std::string& out : outputs) EXPECT_EQ(fs::path(out).parent_path(), scratch_.path()) << out;
  EXPECT_EQ(outputs[1], scratch_ / "Metroid_k.nes");
}

TEST_F(ZipRoms, AnArchiveThatCannotBeReadOrHoldsNoRomSaysSo) {
  const std::string empty = PutZip({{"readme.txt", {'h', 'i'}}}, "empty.zip");
  const std::string damaged = scratch_ / "damaged.zip";
  WriteFile(damaged, Bytes(100, 'x'));
  const std::string missing = scratch_ / "missing.zip";
  const ZipContents none = RomsInZip(empty);
  ASSERT_TRUE(none.note);
  EXPECT_EQ(none.note->text, empty + " holds no ROM.");
  EXPECT_EQ(none.note->code, "no-rom");
  EXPECT_FALSE(none.refusal);
  const ZipContents bad = RomsInZip(damaged);
  ASSERT_TRUE(bad.refusal);
  EXPECT_EQ(bad.refusal->code, "zip-unreadable");
  EXPECT_EQ(bad.refusal->text, "Zip archive has no end of central directory record: it is truncated "
                               "or not a zip archive.");
  const ZipContents gone = RomsInZip(missing);
  ASSERT_TRUE(gone.refusal);
  EXPECT_EQ(gone.refusal->code, "input-unreadable");
  EXPECT_TRUE(gone.refusal->text.starts_with("Cannot read " + missing + ": ")) << gone.refusal->text;
  EXPECT_TRUE(gone.roms.empty());
}

TEST_F(ZipRoms, PackedBytesAreTheSameAsFromAFile) {
  struct Case {
    const char* what;
    RomShape shape;
    bool trim;
    std::uint16_t method;
  };
  const Case cases[] = {
      {"PRG and CHR, deflated", {.prg_count = 2, .chr_count = 2, .flags6 = 0x10}, false, 8},
      {"PRG and CHR, stored", {.prg_count = 2, .chr_count = 2}, false, 0},
      {"capped CHR and bytes after", {.prg_count = 1, .chr_count = 17, .extra = 100}, false, 8},
      {"bank by bank", {.prg_count = 16}, false, 8},
      {"trimmed", {.prg_count = 16, .chr_count = 1}, true, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    trim_ = c.trim;
    const Bytes rom = MakeRom(c.shape);
    log_ = ActivityLog();
    const std::int32_t from_file = Pack(PutRom(rom, "game.nes"), scratch_ / "file_k.nes");
    ASSERT_NE(from_file, 0) << ::testing::PrintToString(lines());
    const std::vector<std::string> file_lines = lines();

    ZipItem item{"dir/game.nes", rom};
    item.method = c.method;
    const ZipContents contents = RomsInZip(PutZip({item}));
    ASSERT_EQ(contents.roms.size(), 1u);
    const Outcome from_zip = PackZipRom(contents.roms[0], scratch_ / "zip_k.nes", *context_);
    EXPECT_EQ(from_zip.bytes_out, from_file);
    EXPECT_EQ(Said(from_zip), file_lines);
    EXPECT_EQ(ReadFile(scratch_ / "zip_k.nes"), ReadFile(scratch_ / "file_k.nes"));
  }
}

TEST_F(ZipRoms, EntriesThatCannotBeReadAreRefusedAndNothingIsWritten) {
  const Bytes rom = MakeRom({.prg_count = 1});
  const std::string largest = std::to_string(kLargestRomEntry) + " bytes of the largest ROM that can be packed.";
  const auto with = [&](auto change) {
    ZipItem item{"game.nes", rom};
    change(item);
    return item;
  };
  struct Case {
    const char* what;
    ZipItem item;
    std::string line;  // the start of the reason
  };
  const Case cases[] = {
      {"encrypted", with([](ZipItem& i) { i.flags = 1; }), "Zip entry is encrypted: it cannot be read without its password."},
      {"LZMA", with([](ZipItem& i) { i.method = 14; }),
       "Zip entry is compressed with method 14 (LZMA): only stored and deflated entries can be read."},
      {"CRC mismatch", with([](ZipItem& i) { i.crc = 0xDEADBEEF; }), "Zip entry fails its CRC check"},
      {"declared larger than any ROM", with([](ZipItem& i) { i.size = 5000000000ull; i.zip64 = true; }),
       "Zip entry is 5000000000 bytes, more than the " + largest},
      {"inflates past any ROM (a bomb that says it is as large as a ROM can be)",
       ZipItem{.name = "bomb.nes", .data = Bytes(kLargestRomEntry + 4096, 0), .size = kLargestRomEntry},
       "Zip entry inflates to more than the " + largest},
      {"inflates past what it says", ZipItem{.name = "bomb.nes", .data = Bytes(1 << 20, 0), .size = 20000},
       "Zip archive is damaged: an entry inflates to more than the 20000 bytes its record gives."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ZipContents contents = RomsInZip(PutZip({c.item}));
    ASSERT_EQ(contents.roms.size(), 1u);
    const std::string out = scratch_ / "out_k.nes";
    const Outcome outcome = PackZipRom(contents.roms[0], out, *context_);
    EXPECT_EQ(outcome.kind, Outcome::Kind::kRefused);
    ASSERT_EQ(outcome.diagnostics.size(), 1u);
    EXPECT_TRUE(outcome.diagnostics[0].text.starts_with(c.line)) << outcome.diagnostics[0].text;
    EXPECT_FALSE(fs::exists(out));
  }
}

}  // namespace
}  // namespace quillfold::testing
