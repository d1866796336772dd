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
inline constexpr int kSizeHighAt = 9;   // NES 2.0: high bits of the PRG and CHR sizes
inline constexpr int kChrLengthAt = 9;  // AP32: 24-bit length of the CHR stream
inline constexpr int kTagAt = 12;

using Header = std::array<std::uint8_t, kHeaderSize>;

inline constexpr std::array<std::uint8_t, 4> kTagAp32 = {0x41, 0x50, 0x33, 0x32};  // "AP32"
inline constexpr std::array<std::uint8_t, 4> kTagAprg = {0x41, 0x50, 0x52, 0x47};  // "APRG"

// APRG: 16 four-byte entries at offset 16, each the offset of a bank's stream
// counted from the start of the table.
inline constexpr std::int32_t kBankTableEntries = kMaxPrgCount;
inline constexpr std::int32_t kBankTableSize = 4 * kBankTableEntries;
// Every stream, and every APRG bank offset, is written as three bytes.
inline constexpr std::int32_t kLargestStreamOrOffset = (1 << 24) - 1;

constexpr std::int32_t PrgCount(const Header& h) { return h[kPrgCountAt]; }
constexpr std::int32_t ChrCount(const Header& h) { return h[kChrCountAt]; }

// Bytes 0-2 are "NES" (byte 3 is not checked: real dumps carry a wrong one).
constexpr bool HasInesSignature(const Header& h) { return h[0] == 'N' && h[1] == 'E' && h[2] == 'S'; }

// Byte 6 bit 2: 512 bytes of trainer between the header and the PRG.
constexpr bool HasTrainer(const Header& h) { return (h[kFlags6At] & 0x04) != 0; }

// Byte 7 bits 2-3 = 2: a NES 2.0 header, whose byte 9 holds the high bits of
// the PRG (low nibble) and CHR (high nibble) sizes and whose byte 8 holds the
// mapper number's bits 8-11.
constexpr bool IsNes2(const Header& h) { return (h[kFlags7At] & 0x0C) == 0x08; }

// A NES 2.0 size nibble of Fh: the count byte is an exponent and multiplier
// (2^E x (2M + 1) bytes), a form the packed layouts cannot carry.
constexpr bool PrgSizeIsExponent(const Header& h) { return IsNes2(h) && (h[kSizeHighAt] & 0x0F) == 0x0F; }
constexpr bool ChrSizeIsExponent(const Header& h) { return IsNes2(h) && (h[kSizeHighAt] & 0xF0) == 0xF0; }

namespace detail {
// Bytes given by a count byte, its NES 2.0 high nibble (0 for other headers)
// and the unit; in exponent form 2^E x (2M + 1), held at 2^40 and above.
constexpr std::int64_t SizeOf(std::uint8_t count, int high, std::int64_t unit) {
  if (high == 0x0F) {
    const int exponent = count >> 2;
    if (exponent >= 40) return std::int64_t{1} << 40;
    return (std::int64_t{1} << exponent) * ((count & 3) * 2 + 1);
  }
  return (std::int64_t{high} << 8 | count) * unit;
}
}  // namespace detail

// The PRG and CHR sizes in bytes: count times unit, with the NES 2.0 high
// nibbles (or exponent form) of byte 9 when the header is NES 2.0.
constexpr std::int64_t PrgSize(const Header& h) {
  return detail::SizeOf(h[kPrgCountAt], IsNes2(h) ? h[kSizeHighAt] & 0x0F : 0, kBankSize);
}
constexpr std::int64_t ChrSize(const Header& h) {
  return detail::SizeOf(h[kChrCountAt], IsNes2(h) ? h[kSizeHighAt] >> 4 : 0, kChrUnit);
}

// Bytes 12-15 hold the tag of a packed ROM.
constexpr bool HasTag(const Header& h, const std::array<std::uint8_t, 4>& tag) {
  for (std::size_t i = 0; i < 4; ++i) {
    if (h[static_cast<std::size_t>(kTagAt) + i] != tag[i]) return false;
  }
  return true;
}

// Mapper number: bytes 6 and 7, and byte 8's low nibble as bits 8-11 for
// NES 2.0. For other headers byte 6 alone when byte 8 is not zero (byte 7 is
// then taken for garbage, as dumps with text in bytes 7-15 carry).
constexpr int MapperNumber(const Header& h) {
  const int low = h[kFlags6At] >> 4;
  if (IsNes2(h)) return low | (h[kFlags7At] & 0xF0) | (h[kDirtyAt] & 0x0F) << 8;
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
