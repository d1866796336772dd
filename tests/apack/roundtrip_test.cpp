// Compress() output depacks to its input for data that calls for every item
// of the format: tiny inputs, runs, short periods, matches on each side of
// the offset classes' edges, repeat matches, noise, ROM blocks of each shape
// and seeded random mixes.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>

#include "apack/apack.h"
#include "test_data.h"

namespace apack {
namespace {

void ExpectRoundTrip(const Bytes& data) {
  const Bytes stream = Compress(data);
  ASSERT_FALSE(stream.empty());
  const DecodeResult result = Decompress(stream, data.size());
  ASSERT_EQ(result.status, Status::kOk);
  ASSERT_EQ(result.data.size(), data.size());
  ASSERT_TRUE(result.data == data) << "first difference at "
                                   << std::mismatch(data.begin(), data.end(), result.data.begin()).first -
                                          data.begin();
  EXPECT_EQ(result.consumed, stream.size());
}

TEST(RoundTrip, EmptyInputIsRefused) { EXPECT_TRUE(Compress({}).empty()); }

TEST(RoundTrip, TinyInputs) {
  std::mt19937 rng(1);
  for (std::size_t size = 1; size <= 12; ++size) {
    for (const unsigned alphabet : {1u, 2u, 256u}) {
      SCOPED_TRACE(testing::Message() << size << " bytes of " << alphabet << " values");
      ExpectRoundTrip(test::RandomBytes(rng, size, alphabet));
    }
    ExpectRoundTrip(Bytes(size, 0));
  }
}

TEST(RoundTrip, RunsAndShortPeriods) {
  for (const std::size_t period : {1u, 2u, 3u, 4u, 5u, 7u, 15u, 16u, 17u, 127u, 128u, 129u}) {
    for (const std::size_t size : {period + 1, std::size_t{100}, std::size_t{4099}, std::size_t{70001}}) {
      SCOPED_TRACE(testing::Message() << "period " << period << ", " << size << " bytes");
      Bytes data(size);
      for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(i % period * 37 + 1);
      ExpectRoundTrip(data);
    }
  }
  Bytes mixed(20000, 0);  // zero runs with sparse bytes between: zero-byte and single-byte items
  for (std::size_t i = 0; i < mixed.size(); i += 13) mixed[i] = static_cast<std::uint8_t>(i);
  ExpectRoundTrip(mixed);
}

// Noise in which the bytes at [from, from + length) reappear `offset` later,
// so the only good match has exactly that offset.
Bytes WithCopy(std::uint32_t offset, std::uint32_t length, std::uint32_t seed) {
  std::mt19937 rng(seed);
  const std::size_t from = 10;
  Bytes data = test::RandomBytes(rng, from + offset + length + 10);
  std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(from), length,
              data.begin() + static_cast<std::ptrdiff_t>(from + offset));
  return data;
}

TEST(RoundTrip, MatchesAtOffsetClassEdges) {
  for (const std::uint32_t offset : {1u, 2u, 15u, 16u, 126u, 127u, 128u, 129u, 255u, 256u, 1279u,
                                     1280u, 1281u, 31999u, 32000u, 32001u, 65535u, 65536u, 70000u,
                                     200000u}) {
    for (const std::uint32_t length : {2u, 3u, 4u, 5u, 6u, 40u, 300u}) {
      SCOPED_TRACE(testing::Message() << "offset " << offset << ", length " << length);
      ExpectRoundTrip(WithCopy(offset, length, offset + length));
    }
  }
}

TEST(RoundTrip, RepeatMatches) {
  // Records that repeat at the same distance with one byte changed in each:
  // match, literal, match at the same offset again, ...
  std::mt19937 rng(7);
  for (const std::uint32_t distance : {5u, 100u, 1000u, 5000u, 40000u}) {
    SCOPED_TRACE(distance);
    Bytes data = test::RandomBytes(rng, distance);
    for (int copy = 0; copy < 6; ++copy) {
      const std::size_t start = data.size();
      data.resize(start + distance);
      for (std::size_t i = start; i < data.size(); ++i) data[i] = data[i - distance];
      for (std::size_t i = start + 3; i < data.size(); i += 11) data[i] ^= 0x55;
    }
    ExpectRoundTrip(data);
  }
}

TEST(RoundTrip, IncompressibleData) {
  std::mt19937 rng(3);
  for (const std::size_t size : {1u, 100u, 65536u, 262144u}) {
    SCOPED_TRACE(size);
    const Bytes data = test::RandomBytes(rng, size);
    ExpectRoundTrip(data);
    // Worst case: all literals, about one bit per byte over the input.
    EXPECT_LE(Compress(data).size(), size + size / 8 + 4);
  }
}

TEST(RoundTrip, SeededRandomMixes) {
  // Pieces of noise from small and full alphabets, copies of earlier bytes
  // at random offsets and runs, in random order.
  for (std::uint32_t seed = 0; seed < 60; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    Bytes data = test::RandomBytes(rng, 1 + rng() % 8);
    const std::size_t target = 1 + rng() % 6000;
    while (data.size() < target) {
      const std::size_t piece = 1 + rng() % 40;
      switch (rng() % 4) {
        case 0: {
          const Bytes noise = test::RandomBytes(rng, piece, 1 + rng() % 256);
          data.insert(data.end(), noise.begin(), noise.end());
          break;
        }
        case 1:
        case 2: {
          const std::size_t offset = 1 + rng() % data.size();
          for (std::size_t i = 0; i < piece; ++i) data.push_back(data[data.size() - offset]);
          break;
        }
        default:
          data.insert(data.end(), piece, static_cast<std::uint8_t>(rng() % 3));
      }
    }
    ExpectRoundTrip(data);
  }
}

// A folder of its own for one test, removed at the end.
class ScratchDir {
 public:
  ScratchDir() {
    std::random_device random;
    path_ = std::filesystem::temp_directory_path() /
            ("apack-test-" + std::to_string(random()) + "-" + std::to_string(random()));
    std::filesystem::create_directories(path_);
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

TEST(RoundTrip, GeneratedRomBlocks) {
  // ROMs of each shape, cut into blocks as the packer cuts them: PRG and CHR
  // tiles, CHR at its cap, 16 banks of code, fill.
  const ScratchDir dir;
  test::WriteRoms(test::GeneratedRoms(), dir.path());
  const auto blocks = test::RomBlocks(dir.path());
  ASSERT_EQ(blocks.size(), 2u + 2u + 16u + 2u);
  for (const auto& block : blocks) {
    SCOPED_TRACE(block.name);
    ExpectRoundTrip(block.data);
  }
}

TEST(RoundTrip, HandVectorData) {
  for (const test::NamedStream& vector : test::HandVectors()) {
    SCOPED_TRACE(vector.name);
    ExpectRoundTrip(vector.stream.data());
  }
}

#if QUILLFOLD_HAVE_SHARED
// The real ROMs and the vectors of the shared reference folder.
TEST(RoundTripShared, RomBlocks) {
  const auto shared = test::SharedDir();
  ASSERT_TRUE(shared) << "the shared reference folder was there when the tests were configured";
  const auto blocks = test::RomBlocks(*shared / "roms");
  ASSERT_FALSE(blocks.empty());
  for (const auto& block : blocks) {
    SCOPED_TRACE(block.name);
    ExpectRoundTrip(block.data);
  }
}

TEST(RoundTripShared, VectorData) {
  const auto shared = test::SharedDir();
  ASSERT_TRUE(shared) << "the shared reference folder was there when the tests were configured";
  for (const auto& entry : std::filesystem::directory_iterator(*shared / "aplib-vectors")) {
    if (entry.path().extension() == ".ap") continue;
    SCOPED_TRACE(entry.path().filename().string());
    const auto data = test::ReadFile(entry.path());
    ASSERT_TRUE(data);
    ExpectRoundTrip(*data);
  }
}
#endif

}  // namespace
}  // namespace apack
