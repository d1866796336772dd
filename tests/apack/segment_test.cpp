// The parse works on a long input a segment of positions at a time (to bound
// its memory); items must still run across the segments' ends, and every
// input length around them must come out whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include "apack/apack.h"
#include "apack/stream_items.h"
#include "test_data.h"

namespace apack {
namespace {

TEST(SegmentEnds, LongCopiesAcrossThemAreOneItemEach) {
  // Noise with a copy of kCopy bytes from kOffset back placed across every
  // multiple of 16 Ki positions (the segments start at position 1 and are a
  // power of two long, so one of these is a segment's end). Each copy is
  // best sent as one match (normal, or repeat where the last copy's offset
  // is still R0): cut in two it costs a second item of 20 bits or more,
  // which no other choice in noise can win back.
  constexpr std::size_t kStep = std::size_t{1} << 14;
  constexpr std::size_t kCopy = 3000;
  constexpr std::uint32_t kOffset = 10000;
  std::mt19937 rng(31);
  Bytes data = test::RandomBytes(rng, 8 * kStep, 255);
  for (auto& b : data) b = static_cast<std::uint8_t>(b + 1);  // no zero bytes
  std::vector<std::size_t> copies;
  for (std::size_t boundary = 1 + kStep; boundary + kCopy < data.size(); boundary += kStep) {
    const std::size_t at = boundary - kCopy / 2;
    for (std::size_t i = 0; i < kCopy; ++i) data[at + i] = data[at + i - kOffset];
    copies.push_back(at);
  }

  const Bytes stream = Compress(data);
  ASSERT_EQ(Decompress(stream).data, data);
  const std::vector<StreamItem> items = ReadStreamItems(stream);
  for (const std::size_t at : copies) {
    const std::size_t middle = at + kCopy / 2;
    const auto covering = std::find_if(items.begin(), items.end(), [&](const StreamItem& item) {
      return item.pos <= middle && middle < item.pos + item.item.length;
    });
    ASSERT_NE(covering, items.end());
    EXPECT_EQ(covering->item.offset, kOffset) << "copy at " << at;
    EXPECT_LE(covering->pos, at) << "copy at " << at;
    EXPECT_GE(covering->pos + covering->item.length, at + kCopy) << "copy at " << at;
  }
}

TEST(SegmentEnds, EveryLengthAroundThemRoundTrips) {
  // Lengths on each side of a segment's end (64 Ki positions from position
  // 1), of that end plus the stretch parsed past it (4 Ki), and of two
  // segments plus it: inputs that end just before, at and inside that
  // stretch, or just past it (a last segment of a few positions).
  constexpr std::size_t kSegment = std::size_t{1} << 16;
  constexpr std::size_t kPast = std::size_t{1} << 12;
  const std::size_t sizes[] = {1 + kSegment - 1, 1 + kSegment,         1 + kSegment + 1,
                               1 + kSegment + 2001, 1 + kSegment + kPast - 1, 1 + kSegment + kPast,
                               1 + kSegment + kPast + 1, 1 + kSegment + kPast + 3,
                               1 + 2 * kSegment + kPast + 1, 1 + 2 * kSegment + kPast + 77};
  for (const std::size_t size : sizes) {
    // Program code ends in a long run of fill, tiles repeat in long
    // matches, and noise has a long copy from the segment's end on: each
    // shape's items reach across it.
    struct Shape {
      const char* name;
      Bytes data;
    };
    std::vector<Shape> shapes;
    shapes.push_back({"program code", test::ProgramCode(static_cast<std::uint32_t>(size), size)});
    shapes.push_back({"tiles", test::ChrTiles(static_cast<std::uint32_t>(size), size / 16 + 1)});
    shapes.back().data.resize(size);
    std::mt19937 rng(static_cast<unsigned>(size));
    shapes.push_back({"noise with a long copy", test::RandomBytes(rng, size)});
    for (std::size_t i = kSegment - 5000; i < size; ++i) shapes.back().data[i] = shapes.back().data[i - 40000];
    // Fill runs of 1100-2000 bytes every 2600, each followed by what followed
    // an earlier run: the copies of a whole run and of what comes after it
    // are looked for from inside the runs, in the stretch parsed twice too.
    shapes.push_back({"runs of fill", test::RandomBytes(rng, size)});
    Bytes& runs = shapes.back().data;
    for (std::size_t at = 1000, k = 0; at + 2100 < size; at += 2600, ++k) {
      const std::size_t length = 1100 + (k * 337) % 900;
      std::fill_n(runs.begin() + static_cast<std::ptrdiff_t>(at), length, std::uint8_t{0xFF});
      if (at > 6000) {
        for (std::size_t i = 0; i < 64; ++i) runs[at + length + i] = runs[at + length + i - 5200];
      }
    }
    for (const Shape& shape : shapes) {
      SCOPED_TRACE(testing::Message() << size << " bytes of " << shape.name);
      const Bytes stream = Compress(shape.data);
      ASSERT_FALSE(stream.empty());
      const DecodeResult result = Decompress(stream, shape.data.size());
      ASSERT_EQ(result.status, Status::kOk);
      ASSERT_TRUE(result.data == shape.data);
      EXPECT_EQ(result.consumed, stream.size());
    }
  }
}

}  // namespace
}  // namespace apack
