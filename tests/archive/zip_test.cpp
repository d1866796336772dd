// The zip reader: what it reads back from archives zlib and the tests' writer
// make, the names it gives, and the reasons it refuses damaged, encrypted,
// foreign and oversized entries and archives with.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <thread>

#include "archive/zip.h"
#include "tests/support/support.h"
#include "tests/support/zip_writer.h"

namespace quillfold::archive {
namespace {

using testing::MakeZip;
using testing::ZipItem;
using testing::ZipLayout;

// The generator is seeded by the caller and its output is fixed by the C++ standard, so the same
// size and seed give the same bytes on each run. The values are 0 to 6, which lets deflate shrink
// them while the stream stays long enough to be cut or garbled by the tests below.
Bytes Noise(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  Bytes data(size);
  for (auto& byte : data) byte = static_cast<std::uint8_t>(random() % 7);  // compressible, not trivially
  return data;
}

Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Opens `zip` (kept alive by the caller); fails the test when it does not open.
std::unique_ptr<ZipReader> OpenOrFail(const Bytes& zip) {
  // The result is checked with EXPECT, since the ASSERT macros work only in functions that return
  // void. A null reader therefore goes back to the caller, which has to test it before using it.
  ZipError error;
  std::unique_ptr<ZipReader> reader = ZipReader::Open(MemorySource(zip), &error);
  EXPECT_NE(reader, nullptr) << error.reason;
  return reader;
}

// The counterpart of OpenOrFail: opening must give no reader, and the error goes back so that the
// caller can compare its fault and reason.
ZipError OpenFault(const Bytes& zip) {
  ZipError error;
  EXPECT_EQ(ZipReader::Open(MemorySource(zip), &error), nullptr);
  return error;
}

// This is 1048576 bytes, above the largest entry that must be read back (300000). The number is
// spelled out in an expected reason in EntriesAreRefusedWithTheirReason, so the two have to change
// together.
constexpr std::uint64_t kLimit = 1 << 20;

TEST(ZipRead, EveryLayoutReadsBackItsEntriesInOrder) {
  struct Case {
    const char* what;
    std::vector<ZipItem> items;
    ZipLayout layout;
  };
  const Bytes big = Noise(300000, 1);
  std::vector<Case> cases;
  // The trailing 0 in an item is its compression method, stored. Items without it are deflated.
  cases.push_back({"deflated and stored", {{"a.nes", big}, {"b.nes", Text("stored bytes"), 0}}, {}});
  cases.push_back({"empty entry", {{"empty.nes", {}}, {"empty-stored.nes", {}, 0}}, {}});
  ZipItem described{"d.nes", big};
  described.descriptor = true;
  // Copied once the descriptor is switched on, so this item has one too and differs just in
  // lacking the signature. The format leaves that signature optional, and a reader has to cope
  // with both forms.
  ZipItem bare = described;
  bare.name = "bare.nes";
  bare.descriptor_signature = false;
  ZipItem stored_described{"s.nes", Text("stored with a descriptor"), 0};
  stored_described.descriptor = true;
  cases.push_back({"data descriptors", {described, bare, stored_described}, {}});
  ZipItem wide{"z.nes", big};
  wide.zip64 = true;
  // Copied from the ZIP64 item, so it joins 64-bit sizes with a data descriptor. The case after
  // this one uses the same wide item with an ordinary end record, as the two kinds of ZIP64 record
  // can occur apart.
  ZipItem wide_described = wide;
  wide_described.name = "zd.nes";
  wide_described.descriptor = true;
  cases.push_back({"ZIP64 records", {wide, wide_described}, ZipLayout{true, {}, ""}});
  cases.push_back({"ZIP64 extra fields, plain end record", {wide}, {}});
  // With 5000 bytes in front, the first local header is not at the start of the file, so a reader
  // cannot take byte 0 as the beginning of the archive.
  cases.push_back({"a program in front (self-extractor)", {{"x.nes", big}}, ZipLayout{false, Bytes(5000, 0x4D), ""}});
  // The comment contains the four bytes that begin an end record. A search backwards from the end
  // of the file meets them before the real record, so a reader that takes the first match without
  // checking it would go wrong here.
  cases.push_back({"a comment", {{"x.nes", big}}, ZipLayout{false, {}, "made by a test; PK\x05\x06 inside"}});
  cases.push_back({"no entries", {}, {}});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Declared before the reader, hence destroyed after it: the reader works on these bytes
    // through MemorySource.
    const Bytes zip = MakeZip(c.items, c.layout);
    const std::unique_ptr<ZipReader> reader = OpenOrFail(zip);
    // OpenOrFail has already recorded the failure, so the remaining layouts still get their turn.
    if (!reader) continue;
    // The loop below indexes both lists with the same i, so a differing count has to end the test
    // here.
    ASSERT_EQ(reader->entries().size(), c.items.size());
    for (std::size_t i = 0; i < c.items.size(); ++i) {
      const ZipEntry& entry = reader->entries()[i];
      EXPECT_EQ(entry.name, c.items[i].name);
      EXPECT_EQ(entry.size, c.items[i].data.size());
      ZipError error;
      const std::optional<Bytes> data = reader->Extract(entry, kLimit, &error);
      ASSERT_TRUE(data) << error.reason;
      EXPECT_TRUE(*data == c.items[i].data);
      // A successful read must leave no fault behind, even where the entry is empty.
      EXPECT_EQ(error.fault, ZipFault::kNone);
    }
  }
}

TEST(ZipRead, ExtractsFromAFileOnSeveralThreadsAtOnce) {
  std::vector<ZipItem> items;
  // Size and seed both depend on i, so no two entries are alike and a thread that is handed
  // another entry's data cannot count it as a match.
  for (unsigned i = 0; i < 8; ++i) items.push_back({"rom" + std::to_string(i) + ".nes", Noise(50000 + i, i)});
  const testing::ScratchDir dir;
  testing::WriteFile(dir.path() / "set.zip", MakeZip(items));
  std::string why;
  std::unique_ptr<ByteSource> source = FileSource(dir / "set.zip", &why);
  ASSERT_NE(source, nullptr) << why;
  ZipError error;
  // The reader takes over the source, and all the threads below then read the file through this
  // one reader.
  const std::unique_ptr<ZipReader> reader = ZipReader::Open(std::move(source), &error);
  ASSERT_NE(reader, nullptr) << error.reason;

  // Each thread writes its own element and no other, so no lock is needed. A vector of bool would
  // not do, as its neighbouring elements share a byte.
  std::vector<int> matches(items.size(), 0);
  {
    // The destructor of a jthread joins it, so the end of this block waits for all the threads
    // before the counts are read.
    std::vector<std::jthread> threads;
    for (std::size_t t = 0; t < items.size(); ++t) {
      // The index is captured by value because the loop goes on changing it while the threads run.
      // The rest is shared by reference and outlives them.
      threads.emplace_back([&, t] {
        for (int round = 0; round < 5; ++round) {
          // No error is asked for, so Extract must accept a null pointer here. A failed or wrong
          // read simply adds nothing to the count, which then stays below the 5 rounds.
          const std::optional<Bytes> data = reader->Extract(reader->entries()[t], kLimit, nullptr);
          if (data && *data == items[t].data) ++matches[t];
        }
      });
    }
  }
  for (const int m : matches) EXPECT_EQ(m, 5);
}

TEST(ZipRead, FileSourceSaysWhyAFileCannotBeOpened) {
  const testing::ScratchDir dir;
  std::string why;
  EXPECT_EQ(FileSource(dir / "missing.zip", &why), nullptr);
  // Just the presence of a reason is checked, not its words.
  EXPECT_FALSE(why.empty());
}

TEST(ZipNames, StoredNamesAreReadInTheirEncoding) {
  struct Case {
    const char* what;
    std::string raw;
    std::uint16_t flags;
    std::uint8_t host;
    Bytes extra;
    std::string name;
  };
  const std::string utf8 = "Pok\xC3\xA9mon \xE3\x83\x9D.nes";  // "Pokémon ポ.nes"
  // The cases fix the order of choice. A Unicode path field made for this very name wins; flag
  // 0x0800 or a Unix writer (host 3) gives UTF-8 if the bytes are valid as such; anything else is
  // CP437. So byte 82 becomes C3 A9, and the unflagged MS-DOS name C3 A9 is read as two CP437
  // characters, E2 94 9C and E2 8C 90.
  const Case cases[] = {
      {"UTF-8 flag", utf8, 0x0800, 0, {}, utf8},
      {"CP437 by default", "Pok\x82mon \x81\xE1\xDB.nes", 0, 0, {}, "Pok\xC3\xA9mon \xC3\xBC\xC3\x9F\xE2\x96\x88.nes"},
      {"UTF-8 flag on bytes that are not UTF-8: CP437", "\x81.nes", 0x0800, 0, {}, "\xC3\xBC.nes"},
      {"Unicode path field", "Pok\x82mon.nes", 0, 0, testing::UnicodePathExtra("Pok\x82mon.nes", utf8), utf8},
      {"Unicode path field made for another name", "Pok\x82mon.nes", 0, 0,
       testing::UnicodePathExtra("other.nes", utf8), "Pok\xC3\xA9mon.nes"},
      {"Unix writer, UTF-8 unflagged", utf8, 0, 3, {}, utf8},
      {"Unix writer, not UTF-8: CP437", "\x82.nes", 0, 3, {}, "\xC3\xA9.nes"},
      {"MS-DOS writer, UTF-8 unflagged: CP437", "\xC3\xA9.nes", 0, 0, {}, "\xE2\x94\x9C\xE2\x8C\x90.nes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ZipItem item{c.raw, Text("x")};
    item.flags = c.flags;
    item.host = c.host;
    item.extra = c.extra;
    const Bytes zip = MakeZip({item});
    const std::unique_ptr<ZipReader> reader = OpenOrFail(zip);
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(reader->entries().at(0).name, c.name);
    // Whichever rule chose the name, what the reader hands out has to be valid UTF-8.
    EXPECT_TRUE(IsUtf8(reader->entries().at(0).name));
  }
}

TEST(ZipNames, EntryFileNameKeepsTheLastPartOnly) {
  struct Case {
    const char* name;
    const char* file;
  };
  // Slashes, backslashes and a drive prefix such as "C:" end a folder part. The colon in "ab:c"
  // follows two letters, so it is no drive and becomes an underscore, as do the other characters
  // Windows forbids and control characters. A last part that is empty, "." or ".." gives an empty
  // string, which means there is no usable file name.
  const Case cases[] = {
      {"game.nes", "game.nes"},
      {"roms/usa/game.nes", "game.nes"},
      {"../../etc/game.nes", "game.nes"},
      {"/absolute/game.nes", "game.nes"},
      {R"(C:\roms\game.nes)", "game.nes"},
      {"C:game.nes", "game.nes"},
      {"\\\\server\\share\\game.nes", "game.nes"},
      {"ab:c?d*e<f>g|h\"i.nes", "ab_c_d_e_f_g_h_i.nes"},
      {"tab\there\x1b.nes", "tab_here_.nes"},
      {"..", ""},
      {"roms/..", ""},
      {"roms/.", ""},
      {"roms/", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(EntryFileName(c.name), c.file) << c.name;
  // A trailing slash is what makes an entry a folder.
  EXPECT_TRUE((ZipEntry{"roms/"}.is_folder()));
  EXPECT_FALSE((ZipEntry{"roms/a.nes"}.is_folder()));
}

// These archives open without complaint: the fault lies in a single entry, so it must come out of
// Extract and not out of Open.
TEST(ZipRefusals, EntriesAreRefusedWithTheirReason) {
  struct Case {
    const char* what;
    ZipItem item;
    ZipFault fault;
    std::string reason;  // a part of the reason
    std::uint64_t limit = kLimit;
  };
  const Bytes data = Noise(20000, 7);
  // Starts from one sound deflated item of 20000 bytes and applies a single change to a fresh
  // copy, so that a refusal can be traced to that change.
  const auto with = [&](auto change) {
    ZipItem item{"x.nes", data};
    change(item);
    return item;
  };
  // The size cases differ in what is exceeded. A record giving 5000000000 bytes is over the limit
  // before anything is inflated, and needs ZIP64 as it does not fit 32 bits. With record and limit
  // both 4096, the 20000 bytes pass the limit while inflating: too large. With a record of 100
  // under the big limit, it is the record that is wrong: damaged. Method 99 counts as encrypted
  // even though the encryption flag is clear.
  const Case cases[] = {
      {"encrypted", with([](ZipItem& i) { i.flags = 1; }), ZipFault::kEncrypted,
       "Zip entry is encrypted: it cannot be read without its password."},
      {"strong encryption", with([](ZipItem& i) { i.flags = 0x41; }), ZipFault::kEncrypted, "encrypted"},
      {"AES (method 99)", with([](ZipItem& i) { i.method = 99; }), ZipFault::kEncrypted, "encrypted"},
      {"LZMA", with([](ZipItem& i) { i.method = 14; }), ZipFault::kMethod,
       "Zip entry is compressed with method 14 (LZMA): only stored and deflated entries can be read."},
      {"bzip2", with([](ZipItem& i) { i.method = 12; }), ZipFault::kMethod, "method 12 (bzip2)"},
      {"deflate64", with([](ZipItem& i) { i.method = 9; }), ZipFault::kMethod, "method 9 (deflate64)"},
      {"unknown method", with([](ZipItem& i) { i.method = 77; }), ZipFault::kMethod, "method 77 (unknown)"},
      {"CRC mismatch", with([](ZipItem& i) { i.crc = 0x12345678; }), ZipFault::kCrc, "its record 12345678): the archive is damaged."},
      {"CRC mismatch, stored", with([](ZipItem& i) { i.method = 0; i.crc = 1; }), ZipFault::kCrc, "fails its CRC check"},
      {"declared larger than the limit", with([](ZipItem& i) { i.size = 5000000000ull; i.zip64 = true; }),
       ZipFault::kTooLarge, "Zip entry is 5000000000 bytes, more than the 1048576"},
      {"declared at the limit, inflates past it", with([](ZipItem& i) { i.size = 4096; }), ZipFault::kTooLarge,
       "inflates to more than the 4096 bytes", 4096},
      {"declared small, inflates to more (a bomb)", with([](ZipItem& i) { i.size = 100; }), ZipFault::kDamaged,
       "an entry inflates to more than the 100 bytes its record gives"},
      {"inflates to less than declared", with([](ZipItem& i) { i.size = 30000; }), ZipFault::kDamaged,
       "inflates to 20000 bytes, its record gives 30000"},
      {"deflate stream cut short", with([](ZipItem& i) { i.compressed = 100; }), ZipFault::kDamaged,
       "deflate stream ends early"},
      {"stored sizes differ", with([](ZipItem& i) { i.method = 0; i.size = 10; }), ZipFault::kDamaged,
       "a stored entry's two sizes differ"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes zip = MakeZip({c.item});
    const std::unique_ptr<ZipReader> reader = OpenOrFail(zip);
    ASSERT_NE(reader, nullptr);
    ZipError error;
    const std::optional<Bytes> got = reader->Extract(reader->entries().at(0), c.limit, &error);
    EXPECT_FALSE(got);
    // The fault must match exactly, while the reason need only contain the expected part.
    EXPECT_EQ(error.fault, c.fault);
    EXPECT_NE(error.reason.find(c.reason), std::string::npos) << error.reason;
  }
}

// Byte surgery on a finished archive, for faults the writer does not make.
struct Surgery {
  // The functions in cut change a copy of a good archive in place, at offsets they captured by
  // value.
  const char* what;
  std::function<void(Bytes&)> cut;
  std::string reason;  // a part of the reason
  bool at_open = true; // refused by Open, else by Extract of the first entry
};

// Gives the offset of the first match at or after `from`, or zip.size() if there is none, which is
// no valid index to write at. Zip numbers are little-endian, so the bytes 50 4B 05 06 are put
// together from the last to the first as 06054b50.
std::size_t Find(const Bytes& zip, std::uint32_t signature, std::size_t from = 0) {
  for (std::size_t at = from; at + 4 <= zip.size(); ++at) {
    std::uint32_t word = 0;
    for (std::size_t i = 4; i-- > 0;) word = word << 8 | zip[at + i];
    if (word == signature) return at;
  }
  return zip.size();
}

TEST(ZipRefusals, DamagedAndTruncatedArchivesAreRefused) {
  const Bytes data = Noise(20000, 3);
  const Bytes good = MakeZip({{"a.nes", data}, {"b.nes", Text("second")}});
  const std::size_t end = Find(good, 0x06054b50);
  const std::size_t directory = Find(good, 0x02014b50);
  // The search starts at 4 to step over the first local header, which is at offset 0.
  const std::size_t second_local = Find(good, 0x04034b50, 4);
  // Writes the lowest byte first, as the format stores its numbers: 0x11223344 becomes 44 33 22
  // 11.
  const auto put32 = [](Bytes& z, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) z[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  // The offsets follow the zip record layouts. In the end record, 4 is the disk number, 8 and 10
  // the entry counts, 16 the directory offset, where FFFFFFFF sends the reader to a ZIP64 record.
  // In a directory record, 20 is the compressed size and 42 the local header's offset. In a local
  // header, 8 is the method and 14 the CRC. Bytes 40 to 79 lie past the 30-byte header and the
  // 5-byte name, inside the first entry's deflate stream.
  const Surgery cases[] = {
      {"empty file", [](Bytes& z) { z.clear(); }, "no end of central directory record: it is truncated or not a zip archive."},
      {"not a zip", [](Bytes& z) { z = Bytes(5000, 'x'); }, "no end of central directory record"},
      {"end cut off", [](Bytes& z) { z.resize(z.size() - 10); }, "no end of central directory record"},
      {"front cut off", [=](Bytes& z) { z.erase(z.begin(), z.begin() + 1000); }, "Zip archive is"},
      {"directory cut in the middle", [=](Bytes& z) { z.erase(z.begin() + static_cast<std::ptrdiff_t>(directory) + 10,
                                                            z.begin() + static_cast<std::ptrdiff_t>(directory) + 20); },
       "Zip archive is"},
      {"directory offset wrong", [=](Bytes& z) { put32(z, end + 16, static_cast<std::uint32_t>(directory + 100)); }, "not where its end record says"},
      {"entry count wrong", [=](Bytes& z) { z[end + 8] = 3; z[end + 10] = 3; }, "holds 2 entries, its end record says 3"},
      {"split archive", [=](Bytes& z) { z[end + 4] = 1; }, "split into several files"},
      {"ZIP64 end record missing", [=](Bytes& z) { put32(z, end + 16, 0xFFFFFFFF); }, "ZIP64 end of central directory record is missing"},
      {"two entries at one offset (overlap bomb)", [=](Bytes& z) { put32(z, Find(z, 0x02014b50, directory + 4) + 42, 0); },
       "two of its entries begin at the same place"},
      {"local header gone", [=](Bytes& z) { z[0] = 'X'; }, "local header is missing", false},
      {"data runs into the next entry", [=](Bytes& z) { put32(z, directory + 20, static_cast<std::uint32_t>(second_local)); },
       "runs into the next one", false},
      {"method differs from local header", [=](Bytes& z) { z[8] = 0; }, "give different methods", false},
      {"local CRC differs", [=](Bytes& z) { z[14] ^= 1; }, "give different CRCs", false},
      {"deflate stream garbled", [=](Bytes& z) { std::fill(z.begin() + 40, z.begin() + 80, 0xFF); }, "Zip archive is damaged", false},
  };
  for (const Surgery& c : cases) {
    SCOPED_TRACE(c.what);
    // A new copy for each case, so that the cuts do not add up.
    Bytes zip = good;
    c.cut(zip);
    if (c.at_open) {
      const ZipError error = OpenFault(zip);
      EXPECT_EQ(error.fault, ZipFault::kDamaged);
      EXPECT_NE(error.reason.find(c.reason), std::string::npos) << error.reason;
      continue;
    }
    const std::unique_ptr<ZipReader> reader = OpenOrFail(zip);
    ASSERT_NE(reader, nullptr);
    ZipError error;
    EXPECT_FALSE(reader->Extract(reader->entries().at(0), kLimit, &error));
    EXPECT_EQ(error.fault, ZipFault::kDamaged);
    EXPECT_NE(error.reason.find(c.reason), std::string::npos) << error.reason;
  }
}

TEST(ZipRefusals, DataDescriptorsThatDoNotHold) {
  ZipItem described{"d.nes", Noise(1000, 9)};
  described.descriptor = true;
  // A second entry follows, so the descriptor under test lies between two entries and not right
  // before the directory.
  const Bytes good = MakeZip({described, {"next.nes", Text("next")}});
  const std::size_t descriptor = Find(good, 0x08074b50);
  // The CRC comes right after the 4-byte signature, hence the offset of 4. Zeroing 8 bytes wipes
  // both, so the place fits neither form of descriptor, with signature or without.
  const Surgery cases[] = {
      {"descriptor gives another CRC", [=](Bytes& z) { z[descriptor + 4] ^= 1; }, "data descriptor is missing or gives another CRC", false},
      {"descriptor missing", [=](Bytes& z) { std::fill_n(z.begin() + static_cast<std::ptrdiff_t>(descriptor), 8, 0); },
       "data descriptor is missing", false},
  };
  for (const Surgery& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes zip = good;
    c.cut(zip);
    const std::unique_ptr<ZipReader> reader = OpenOrFail(zip);
    ASSERT_NE(reader, nullptr);
    ZipError error;
    EXPECT_FALSE(reader->Extract(reader->entries().at(0), kLimit, &error));
    EXPECT_NE(error.reason.find(c.reason), std::string::npos) << error.reason;
  }
}

TEST(ZipRefusals, Zip64RecordsThatDoNotHold) {
  ZipItem wide{"z.nes", Noise(1000, 5)};
  wide.zip64 = true;
  const Bytes good = MakeZip({wide}, ZipLayout{true, {}, ""});
  const std::size_t locator = Find(good, 0x07064b50);
  const std::size_t directory = Find(good, 0x02014b50);
  // In the locator, 8 is where the ZIP64 end record begins and 16 the number of disks. In the
  // directory record, 46 bytes of fixed part, 5 of the name "z.nes" and 2 of field ID lead to the
  // extra field's length. A length of 8 leaves room for one 64-bit value, fewer than the two sizes
  // need.
  const Surgery cases[] = {
      {"locator points elsewhere", [=](Bytes& z) { z[locator + 8] = 1; }, "not where its locator says"},
      {"ZIP64 extra field cut", [=](Bytes& z) { z[directory + 46 + 5 + 2] = 8; }, "ZIP64 sizes are missing"},
      {"several disks in the locator", [=](Bytes& z) { z[locator + 16] = 2; }, "split into several files"},
  };
  for (const Surgery& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes zip = good;
    c.cut(zip);
    const ZipError error = OpenFault(zip);
    EXPECT_NE(error.reason.find(c.reason), std::string::npos) << error.reason;
  }
}

TEST(ZipText, Cp437AndUtf8) {
  EXPECT_EQ(Cp437ToUtf8("abc"), "abc");
  EXPECT_EQ(Cp437ToUtf8("\x80\xFF\x9E"), "\xC3\x87\xC2\xA0\xE2\x82\xA7");
  // In order: an overlong form, a surrogate, a value above U+10FFFF, a sequence cut short, a
  // continuation byte on its own, and a byte that UTF-8 does not use.
  for (const char* bad : {"\xC0\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82", "\x80", "\xFF"}) {
    EXPECT_FALSE(IsUtf8(bad)) << bad;
  }
  for (const char* good : {"", "plain", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x8E\xAE"}) EXPECT_TRUE(IsUtf8(good)) << good;
  EXPECT_EQ(MethodName(14), "LZMA");
  EXPECT_EQ(MethodName(8), "deflate");
}

}  // namespace
}  // namespace quillfold::archive
