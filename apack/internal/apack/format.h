// Constants and small helpers of the aPLib bitstream shared by the packer and
// the depacker (internal to apack_lib).
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

namespace apack::format {

// The 24-byte header: tag, header size, stream size, stream CRC, original
// size, original CRC, each 32-bit little-endian.
inline constexpr std::size_t kHeaderSize = 24;
inline constexpr std::uint8_t kHeaderTag[4] = {'A', 'P', '3', '2'};
inline constexpr std::size_t kHeaderTagAt = 0;
inline constexpr std::size_t kHeaderSizeAt = 4;
inline constexpr std::size_t kStreamSizeAt = 8;
inline constexpr std::size_t kStreamCrcAt = 12;
inline constexpr std::size_t kOriginalSizeAt = 16;
inline constexpr std::size_t kOriginalCrcAt = 20;
static_assert(kOriginalCrcAt + 4 == kHeaderSize);

// Each item opens with a prefix of tag bits: 0 a literal (then its byte),
// 10 a normal or repeat match, 110 a short match (or the end marker), 111 a
// single byte. The prefixes below are written and read most significant bit first.
struct Prefix {
  std::uint32_t bits;
  int count;
};
inline constexpr Prefix kLiteralPrefix = {0b0, 1};
inline constexpr Prefix kMatchPrefix = {0b10, 2};   // normal or repeat
inline constexpr Prefix kShortPrefix = {0b110, 3};  // short match or end marker
inline constexpr Prefix kSinglePrefix = {0b111, 3};
// A reader tells them apart one bit at a time: after one bit a literal's,
// after two a match's, after three the others'.
static_assert(kLiteralPrefix.count == 1 && kMatchPrefix.count == 2 && kShortPrefix.count == 3 &&
              kSinglePrefix.count == 3 && kMatchPrefix.bits >> 1 != kLiteralPrefix.bits &&
              kShortPrefix.bits >> 1 != kMatchPrefix.bits && kShortPrefix.bits >> 1 == kSinglePrefix.bits >> 1);

// A short match carries its offset in 7 bits and its length (2 or 3) in one
// (offset << 1 | length - 2, in one byte); offset 0 is the end marker,
// written as a zero byte.
inline constexpr std::uint32_t kShortMaxOffset = 127;
inline constexpr std::uint32_t kShortMinLength = 2;
inline constexpr std::uint32_t kShortMaxLength = 3;
inline constexpr std::uint8_t kEndMarkerByte = 0;
// A single-byte item reaches back 1 to 15 bytes in 4 bits (0 stands for a zero byte).
inline constexpr int kSingleOffsetBits = 4;
inline constexpr std::uint32_t kSingleMaxOffset = (1u << kSingleOffsetBits) - 1;

// A gamma number is 2 or more: the bits after its leading 1, each followed by
// a bit that says whether more follow. Nothing this depacker reads or this
// packer writes needs more than 32 bits.
inline constexpr std::uint32_t kGammaMin = 2;
inline constexpr std::uint64_t kGammaMax = 0xFFFFFFFFu;

// The gamma value that, right after a literal or single byte, means "repeat
// the last offset"; the repeat's length follows as a gamma number.
inline constexpr std::uint32_t kRepeatMarker = 2;
inline constexpr std::uint32_t kRepeatMinLength = kGammaMin;
// No match item of any kind is shorter.
inline constexpr std::uint32_t kMinMatchLength = 2;
static_assert(kMinMatchLength == kShortMinLength && kMinMatchLength == kRepeatMinLength);

// A normal match sends its offset's high part (offset >> 8) plus this as a
// gamma number, then the low byte: plus 2 right after a match, plus 3 after
// a literal or single byte (where 2 is the repeat marker).
constexpr std::uint32_t OffsetHighBias(bool last_was_match) { return last_was_match ? 2u : 3u; }
static_assert(OffsetHighBias(true) == kGammaMin && OffsetHighBias(false) == kRepeatMarker + 1);

// Offsets at which a normal match's length code shifts.
inline constexpr std::uint32_t kNearOffset = 128;     // below: length - 2 is sent
inline constexpr std::uint32_t kMiddleOffset = 1280;  // from here: length - 1
inline constexpr std::uint32_t kFarOffset = 32000;    // from here: length - 2

// What the depacker adds to the gamma number of a normal match to get its length.
constexpr std::uint32_t NormalLengthBias(std::uint32_t offset) {
  return (offset >= kFarOffset ? 1u : 0u) + (offset >= kMiddleOffset ? 1u : 0u) +
         (offset < kNearOffset ? 2u : 0u);
}

// Shortest length a normal match at `offset` can express.
constexpr std::uint32_t NormalMinLength(std::uint32_t offset) {
  return kGammaMin + NormalLengthBias(offset);
}

// Bits of a gamma number (value >= kGammaMin): two per significant bit after the first.
constexpr std::uint32_t GammaBits(std::uint32_t value) {
  return 2 * (static_cast<std::uint32_t>(std::bit_width(value)) - 1);
}

}  // namespace apack::format
