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

// A short match carries its offset in 7 bits and its length (2 or 3) in one.
inline constexpr std::uint32_t kShortMaxOffset = 127;
inline constexpr std::uint32_t kShortMinLength = 2;
inline constexpr std::uint32_t kShortMaxLength = 3;
// A single-byte item reaches back 1 to 15 bytes (0 stands for a zero byte).
inline constexpr std::uint32_t kSingleMaxOffset = 15;
// The gamma value that, right after a literal or single byte, means "repeat
// the last offset".
inline constexpr std::uint32_t kRepeatMarker = 2;

// Offsets at which a normal match's length code shifts.
inline constexpr std::uint32_t kNearOffset = 128;     // below: length - 2 is sent
inline constexpr std::uint32_t kMiddleOffset = 1280;  // from here: length - 1
inline constexpr std::uint32_t kFarOffset = 32000;    // from here: length - 2

// What the depacker adds to the gamma number of a normal match to get its length.
constexpr std::uint32_t NormalLengthBias(std::uint32_t offset) {
  return (offset >= kFarOffset ? 1u : 0u) + (offset >= kMiddleOffset ? 1u : 0u) +
         (offset < kNearOffset ? 2u : 0u);
}

// Shortest length a normal match at `offset` can express (the gamma number is 2 or more).
constexpr std::uint32_t NormalMinLength(std::uint32_t offset) {
  return 2 + NormalLengthBias(offset);
}

// Bits of a gamma number (value >= 2): two per significant bit after the first.
constexpr std::uint32_t GammaBits(std::uint32_t value) {
  return 2 * (static_cast<std::uint32_t>(std::bit_width(value)) - 1);
}

}  // namespace apack::format
