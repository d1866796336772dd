// The iNES header fields the packer reads and the rules on them, and the two
// packed-ROM layouts it writes. No I/O here.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace quillfold::ines {

inline constexpr std::int32_t kHeaderSize = 16;
inline constexpr std::int32_t kBankSize = 16384;       // one PRG count unit
inline constexpr std::int32_t kChrUnit = 8192;         // one CHR count unit
inline constexpr std::int32_t kChrCap = 131072;        // CHR beyond this is not packed
inline constexpr std::int32_t kMaxPrgCount = 16;       // 256 KB, packed bank by bank or trimmed
inline constexpr std::int32_t kMaxPrgSize = kMaxPrgCount * kBankSize;
inline constexpr std::int32_t kTrimmedPrgCount = 13;   // banks 0-11 and the last bank
inline constexpr std::int32_t kKeptLeadingBanks = 12;
inline constexpr std::int32_t kShortestFile = 31;      // files of this size or less are refused
static_assert(kChrCap == 16 * kChrUnit);
static_assert(kTrimmedPrgCount == kKeptLeadingBanks + 1);

// Header offsets.
inline constexpr int kPrgCountAt = 4;
inline constexpr int kChrCountAt = 5;
inline constexpr int kFlags6At = 6;   // high nibble: mapper bits 0-3
inline constexpr int kFlags7At = 7;   // high nibble: mapper bits 4-7
inline constexpr int kDirtyAt = 8;    // non-zero: byte 7 is not trusted
inline constexpr int kChrLengthAt = 9;  // AP32: 24-bit length of the CHR stream
inline constexpr int kTagAt = 12;

using Header = std::array<std::uint8_t, kHeaderSize>;

inline constexpr std::array<std::uint8_t, 4> kTagAp32 = {0x41, 0x50, 0x33, 0x32};  // "AP32"
inline constexpr std::array<std::uint8_t, 4> kTagAprg = {0x41, 0x50, 0x52, 0x47};  // "APRG"

// APRG: 16 four-byte entries at offset 16, each the offset of a bank's stream
// counted from the start of the table.
inline constexpr std::int32_t kBankTableEntries = kMaxPrgCount;
inline constexpr std::int32_t kBankTableSize = 4 * kBankTableEntries;
inline constexpr std::int32_t kLargestChrStream = (1 << 24) - 1;  // fits in bytes 9-11

constexpr std::int32_t PrgCount(const Header& h) { return h[kPrgCountAt]; }
constexpr std::int32_t ChrCount(const Header& h) { return h[kChrCountAt]; }
constexpr std::int64_t PrgSize(const Header& h) { return std::int64_t{PrgCount(h)} * kBankSize; }
constexpr std::int64_t ChrSize(const Header& h) { return std::int64_t{ChrCount(h)} * kChrUnit; }

// Mapper number from bytes 6 and 7, or byte 6 alone when byte 8 is not zero.
constexpr int MapperNumber(const Header& h) {
  const int low = h[kFlags6At] >> 4;
  return h[kDirtyAt] != 0 ? low : low + (h[kFlags7At] & 0xF0);
}

constexpr bool IsSupportedMapper(int mapper) {
  constexpr std::array<int, 12> kSupported = {0, 1, 2, 3, 4, 7, 9, 11, 66, 71, 99, 180};
  for (const int m : kSupported) {
    if (m == mapper) return true;
  }
  return false;
}

// Writes `tag` into bytes 12-15.
constexpr void SetTag(Header& h, const std::array<std::uint8_t, 4>& tag) {
  for (int i = 0; i < 4; ++i) h[static_cast<std::size_t>(kTagAt + i)] = tag[static_cast<std::size_t>(i)];
}

// Little-endian value of `width` bytes at `at`.
constexpr std::uint32_t ReadLe(std::span<const std::uint8_t> bytes, std::size_t at, int width) {
  std::uint32_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = (v << 8) | bytes[at + static_cast<std::size_t>(i)];
  return v;
}

// Stores the low `width` bytes of `value` at `at`, low byte first.
constexpr void WriteLe(std::span<std::uint8_t> bytes, std::size_t at, int width, std::uint32_t value) {
  for (int i = 0; i < width; ++i) {
    bytes[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
  }
}

}  // namespace quillfold::ines
