// The packer picks each kind of item where the data calls for it: zero and
// near single bytes, short matches, normal matches in every offset class,
// repeat matches, and literals for the rest; and where two items meet, the
// cut that costs least.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>

#include "apack/apack.h"
#include "apack/items.h"
#include "apack/stream_items.h"
#include "test_data.h"

namespace apack {
namespace {

// Item names by kind and, for normal matches, offset class.
std::map<std::string, int> CountItems(const Bytes& stream) {
  std::map<std::string, int> counts;
  for (const StreamItem& read : ReadStreamItems(stream)) {
    const Item& item = read.item;
    switch (item.kind) {
      case ItemKind::kNormal:
        ++counts[item.offset < 128     ? "normal <128"
                 : item.offset < 1280  ? "normal <1280"
                 : item.offset < 32000 ? "normal <32000"
                                       : "normal far"];
        break;
      case ItemKind::kLiteral: ++counts["literal"]; break;
      case ItemKind::kRepeat: ++counts["repeat"]; break;
      case ItemKind::kShort: ++counts["short"]; break;
      case ItemKind::kSingle: ++counts[item.offset == 0 ? "single zero" : "single back"]; break;
    }
  }
  return counts;
}

// The items ParseOptimal picks for `data`, by the position each starts at.
std::map<std::size_t, Item> ParsedItemsByStart(const Bytes& data) {
  std::map<std::size_t, Item> starts;
  std::size_t pos = 1;
  for (const Item& item : ParseOptimal(data)) {
    starts[pos] = item;
    pos += item.length;
  }
  EXPECT_EQ(pos, data.size());
  return starts;
}

TEST(Parse, UsesEveryItemWhereItPays) {
  // Noise with planted features, each one the clear best choice where it is.
  std::mt19937 rng(11);
  Bytes data = test::RandomBytes(rng, 120000, 255);
  for (auto& b : data) b = static_cast<std::uint8_t>(b + 1);  // no zeros by chance
  auto copy = [&](std::size_t to, std::size_t offset, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i) data[to + i] = data[to + i - offset];
  };
  data[1000] = 0;                              // a lone zero byte
  data[2000] = data[1993];                     // a byte 7 back
  copy(3000, 60, 3);                           // 3 bytes, offset 60
  copy(4000, 90, 30);                          // long, offset below 128
  copy(5000, 700, 30);                         // 128..1279
  copy(8000, 5000, 30);                        // 1280..31999
  copy(90000, 70000, 30);                      // 32000 and beyond
  copy(20000, 3000, 40);                       // a match, one changed byte, then the
  data[20020] = static_cast<std::uint8_t>(data[20020] ^ 0x80);  // same offset again

  const Bytes stream = Compress(data);
  ASSERT_EQ(Decompress(stream).data, data);
  const std::map<std::string, int> counts = CountItems(stream);
  for (const char* kind : {"literal", "single zero", "single back", "short", "normal <128",
                           "normal <1280", "normal <32000", "normal far", "repeat"}) {
    EXPECT_GT(counts.count(kind) ? counts.at(kind) : 0, 0) << kind;
  }
}

TEST(Parse, ChainsRepeatsAcrossScatteredChanges) {
  // A far copy of a block with one byte changed every 8, where each 7-byte
  // stretch between the changes also stands alone somewhere nearer (each
  // somewhere else): the far offset is never the nearest one for any
  // length, yet "literal, repeat at it" for every stretch is what pays.
  std::mt19937 rng(23);
  Bytes data = test::RandomBytes(rng, 40000, 255);
  for (auto& b : data) b = static_cast<std::uint8_t>(b + 1);
  constexpr std::size_t kFrom = 10000;
  constexpr std::size_t kTo = 36000;
  constexpr std::size_t kBlock = 800;
  constexpr std::size_t kStretch = 8;
  for (std::size_t i = 0; i < kBlock; ++i) data[kTo + i] = data[kFrom + i];
  for (std::size_t i = kStretch; i < kBlock; i += kStretch) {
    data[kTo + i] = static_cast<std::uint8_t>(data[kTo + i] ^ 0x55);
    // The stretch after this change, alone, at its own nearer place.
    const std::size_t decoy = 20000 + 2 * i;
    for (std::size_t k = 1; k < kStretch; ++k) data[decoy + k] = data[kFrom + i + k];
  }

  const Bytes stream = Compress(data);
  ASSERT_EQ(Decompress(stream).data, data);
  const std::map<std::string, int> counts = CountItems(stream);
  EXPECT_GE(counts.count("repeat") ? counts.at("repeat") : 0,
            static_cast<int>(kBlock / kStretch) * 9 / 10);
}

TEST(Parse, KeepsFarOffsetsThatOnlyShortRepeatsUse) {
  // A far copy that opens with a normal match, is broken by a stretch that a
  // near match codes much cheaper, then goes on as pairs of equal bytes with
  // every third byte changed. At this offset a pair can only be a repeat (a
  // normal match needs 3 bytes), so the parse must carry the far R0 across
  // the stretch at a loss, though it is far dearer there than the cheapest.
  for (const std::size_t distance : {std::size_t{3000}, std::size_t{40000}}) {
    std::mt19937 rng(static_cast<unsigned>(distance));
    Bytes data = test::RandomBytes(rng, distance + 2000, 255);
    for (auto& b : data) b = static_cast<std::uint8_t>(b + 1);
    constexpr std::size_t kFrom = 500;
    constexpr std::size_t kPairs = 40;
    const std::size_t to = kFrom + distance;
    for (std::size_t i = 0; i < 8; ++i) data[to + i] = data[kFrom + i];
    for (std::size_t i = 8; i < 20; ++i) data[to + i] = data[to + i - 60];  // the stretch
    for (std::size_t k = 0; k < kPairs; ++k) {
      const std::size_t at = to + 20 + 3 * k;
      data[at] = data[at - distance];
      data[at + 1] = data[at + 1 - distance];
      data[at + 2] = static_cast<std::uint8_t>(data[at + 2 - distance] ^ 0x5A);
    }

    const Bytes stream = Compress(data);
    ASSERT_EQ(Decompress(stream).data, data);
    const std::map<std::string, int> counts = CountItems(stream);
    EXPECT_GE(counts.count("repeat") ? counts.at("repeat") : 0, static_cast<int>(kPairs) - 2)
        << "distance " << distance;
  }
}

TEST(Parse, NeverDearerThanSimplerChoices) {
  // The parse finds at least what one item per run or copy gives.
  struct Case {
    const char* what;
    Bytes data;
    std::size_t at_most;
  };
  std::mt19937 rng(5);
  Bytes noise_twice = test::RandomBytes(rng, 3000);
  noise_twice.insert(noise_twice.end(), noise_twice.begin(), noise_twice.end());
  const Case cases[] = {
      {"one run", Bytes(50000, 0x33), 16},                    // literal, one match, end
      {"noise twice", noise_twice, 3000 + 3000 / 8 + 16},     // literals, then one match
  };
  for (const Case& c : cases) {
    EXPECT_LE(Compress(c.data).size(), c.at_most) << c.what;
  }
}

TEST(Parse, CutsALongMatchWhereItsLengthCodeGetsShorter) {
  // At kAt, 65 bytes copied from 900 back, then 42 from 563 back that begin
  // with the copy's last two bytes. 65 bytes at an offset from 128 to 1279
  // send the gamma number 65 (12 bits), 63 bytes send 63 (10 bits); the
  // second copy's length is 40 or 42 (10 bits either way). So the copy is
  // best cut to 63 bytes and the second begins two bytes early.
  constexpr std::size_t kAt = 1000;
  constexpr std::size_t kFirstFrom = kAt - 900;
  constexpr std::size_t kSecondFrom = kAt + 63 - 563;
  std::mt19937 rng(12);
  Bytes data = test::RandomBytes(rng, 1400);
  data[kSecondFrom] = data[kFirstFrom + 63];
  data[kSecondFrom + 1] = data[kFirstFrom + 64];
  for (std::size_t i = 0; i < 65; ++i) data[kAt + i] = data[kFirstFrom + i];
  for (std::size_t i = 0; i < 42; ++i) data[kAt + 63 + i] = data[kSecondFrom + i];
  // Neither copy runs on at either end.
  data[kAt - 1] = static_cast<std::uint8_t>(data[kFirstFrom - 1] ^ 0x5A);
  data[kSecondFrom - 1] = static_cast<std::uint8_t>(data[kAt + 62] ^ 0x5A);
  data[kAt + 105] = static_cast<std::uint8_t>(data[kSecondFrom + 42] ^ 0x5A);
  ASSERT_NE(data[kAt + 65], data[kFirstFrom + 65]);

  std::map<std::size_t, Item> starts = ParsedItemsByStart(data);
  ASSERT_TRUE(starts.contains(kAt) && starts.contains(kAt + 63));
  EXPECT_EQ(starts[kAt].offset, 900u);
  EXPECT_EQ(starts[kAt].length, 63u);
  EXPECT_EQ(starts[kAt + 63].offset, 563u);
  EXPECT_EQ(starts[kAt + 63].length, 42u);
}

TEST(Parse, RepeatsAFarOffsetAcrossALongGap) {
  // Noise, but at kAt three bytes that stood kFar back, twelve bytes that
  // differ at kFar, then "two bytes as they stood kFar back, one byte that
  // differs, two more" twice over. Two bytes that far back can only be
  // repeats (a normal match there needs three): "match of 3 at kFar, 12
  // literals, repeat of 2, literal, repeat of 2" is the cheapest parse. The
  // three bytes at kAt also stand at kDecoys nearer places, as many as the
  // parse tries other offsets at a position, so it never tries kFar there:
  // only a match offered across the whole gap at the first repeat sets it.
  constexpr std::size_t kAt = 14000;
  constexpr std::uint32_t kFar = 4000;
  constexpr std::size_t kDecoys = 30;
  constexpr std::size_t kGap = 12;
  constexpr std::size_t kRepeats = kAt + 3 + kGap;
  std::mt19937 rng(31);
  Bytes data = test::RandomBytes(rng, 16000, 255);
  for (auto& b : data) b = static_cast<std::uint8_t>(b + 1);
  auto differ = [&](std::size_t at, std::size_t offset) {
    if (data[at] == data[at - offset]) data[at] = static_cast<std::uint8_t>(data[at] ^ 0x5A);
  };
  for (std::size_t i = 0; i < 3; ++i) data[kAt + i] = data[kAt - kFar + i];
  for (const std::size_t i : {std::size_t{0}, std::size_t{1}, std::size_t{3}, std::size_t{4}}) {
    data[kRepeats + i] = data[kRepeats + i - kFar];
  }
  differ(kAt - 1, kFar);
  for (std::size_t i = 0; i < kGap; ++i) differ(kAt + 3 + i, kFar);
  differ(kRepeats + 2, kFar);
  differ(kRepeats + 5, kFar);
  for (std::size_t decoy = 0; decoy < kDecoys; ++decoy) {
    const std::size_t at = kAt - 1300 - 37 * decoy;
    for (std::size_t i = 0; i < 3; ++i) data[at + i] = data[kAt + i];
    if (data[at + 3] == data[kAt + 3]) data[at + 3] = static_cast<std::uint8_t>(data[at + 3] ^ 0x5A);
  }

  std::map<std::size_t, Item> starts = ParsedItemsByStart(data);
  ASSERT_TRUE(starts.contains(kAt) && starts.contains(kRepeats) && starts.contains(kRepeats + 3));
  EXPECT_EQ(starts[kAt].kind, ItemKind::kNormal);
  EXPECT_EQ(starts[kAt].offset, kFar);
  EXPECT_EQ(starts[kAt].length, 3u);
  for (const std::size_t at : {kRepeats, kRepeats + 3}) {
    EXPECT_EQ(starts[at].kind, ItemKind::kRepeat) << "at " << at;
    EXPECT_EQ(starts[at].length, 2u) << "at " << at;
  }
}

}  // namespace
}  // namespace apack
