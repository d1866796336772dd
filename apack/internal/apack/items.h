// The items a parse is made of, their cost in bits, and the encoder that turns
// a list of them into a stream (internal to apack_lib).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "apack/apack.h"
#include "apack/format.h"

namespace apack {

enum class ItemKind : std::uint8_t {
  kLiteral,  // one data byte
  kSingle,   // one byte 1..15 back (offset), or a zero byte (offset 0)
  kShort,    // 2 or 3 bytes at offset 1..127; sets R0
  kNormal,   // any match the length rules allow; sets R0
  kRepeat,   // a match at R0, only right after a literal or single byte
};

struct Item {
  ItemKind kind = ItemKind::kLiteral;
  std::uint32_t offset = 0;
  std::uint32_t length = 1;
};

// Bit costs of the items (the leading literal is not an item).
inline constexpr std::uint32_t kLiteralBits = format::kLiteralPrefix.count + 8;
inline constexpr std::uint32_t kSingleBits = format::kSinglePrefix.count + format::kSingleOffsetBits;
inline constexpr std::uint32_t kShortBits = format::kShortPrefix.count + 8;

constexpr std::uint32_t RepeatBits(std::uint32_t length) {
  return format::kMatchPrefix.count + format::GammaBits(format::kRepeatMarker) + format::GammaBits(length);
}

// A normal match without its length: the prefix, the offset's high part as
// a gamma number (one smaller right after a match) and its low byte.
constexpr std::uint32_t OffsetBits(std::uint32_t offset, bool last_was_match) {
  return format::kMatchPrefix.count + format::GammaBits((offset >> 8) + format::OffsetHighBias(last_was_match)) + 8;
}

constexpr std::uint32_t NormalBits(std::uint32_t offset, std::uint32_t length, bool last_was_match) {
  return OffsetBits(offset, last_was_match) +
         format::GammaBits(length - format::NormalLengthBias(offset));
}

// Largest stream any parse of `size` bytes can need: all literals plus the end marker.
constexpr std::size_t StreamBound(std::size_t size) { return size + size / 8 + 16; }

// The stream for `data` made of its first byte, `items` (which must cover
// the rest of `data` and follow the format's rules) and the end marker;
// nullopt if it would not fit StreamBound.
std::optional<Bytes> EncodeItems(std::span<const std::uint8_t> data, std::span<const Item> items);

// Parses data[1..] (data[0] is the leading literal) into the items that
// cost the fewest bits, as far as the search finds (parse_optimal.cpp).
std::vector<Item> ParseOptimal(std::span<const std::uint8_t> data);
// ParseOptimal, checking at every position it expands that the arrivals
// kept there are cheapest first and differ in state (R0 and LWM), and that
// each offer the search leaves out as one that could change nothing would
// indeed be turned away, then making it all the same; throws
// std::logic_error where a check fails. The same items (for the tests).
std::vector<Item> ParseOptimalChecked(std::span<const std::uint8_t> data);

}  // namespace apack
