/*
 * Walks a packed stream up to its end marker and lists each item with its output position, offset,
 * length and cost in bits, without producing the depacked bytes. Tag bits and whole bytes share
 * one cursor: a new tag byte is fetched only when a bit is needed and none is left. The order of
 * the bit() and byte() calls must therefore follow the format exactly.
 */
#include "apack/stream_items.h"

#include <stdexcept>

namespace apack {

std::vector<StreamItem> ReadStreamItems(std::span<const std::uint8_t> stream) {
  std::vector<StreamItem> items;
  std::size_t at = 1;  // after the leading literal
  std::uint8_t tag = 0;
  int bits_left = 0;
  std::uint32_t used = 0;
  auto next = [&] {
    if (at >= stream.size()) throw std::out_of_range("the stream ends before its end marker");
    return stream[at++];
  };
  auto bit = [&]() -> std::uint32_t {
    if (bits_left == 0) {
      tag = next();
      bits_left = 8;
    }
    --bits_left;
    ++used;
    return static_cast<std::uint32_t>(tag) >> bits_left & 1u;
  };
  auto byte = [&] {
    used += 8;
    return next();
  };
  auto gamma = [&] {
    // Begins with an implied 1, then reads pairs of a data bit and a go-on bit: 1,1,0,0 gives 6,
    // and the least value is 2.
    std::uint32_t v = 1;
    do v = 2 * v + bit();
    while (bit());
    return v;
  };
  bool last_was_match = false;
  std::uint32_t r0 = 0;
  std::size_t pos = 1;
  for (;;) {
    used = 0;
    Item item;
    std::uint32_t prefix = bit();
    if (prefix == format::kLiteralPrefix.bits) {
      byte();
      item = {ItemKind::kLiteral, 0, 1};
      last_was_match = false;
    } else if ((prefix = prefix << 1 | bit()) == format::kMatchPrefix.bits) {
      const std::uint32_t high = gamma();
      // The marker can mean the last offset only when the previous item was no match.
      if (!last_was_match && high == format::kRepeatMarker) {
        item = {ItemKind::kRepeat, r0, gamma()};
      } else {
        r0 = (high - format::OffsetHighBias(last_was_match)) << 8 | byte();
        item = {ItemKind::kNormal, r0, gamma() + format::NormalLengthBias(r0)};
      }
      last_was_match = true;
    } else if ((prefix = prefix << 1 | bit()) == format::kShortPrefix.bits) {
      const std::uint8_t b = byte();
      // Only the upper seven bits hold the offset, so a zero there ends the list before an item is
      // added.
      if (b >> 1 == 0) break;  // the end marker
      r0 = b >> 1;
      item = {ItemKind::kShort, r0, format::kShortMinLength + (b & 1u)};
      last_was_match = true;
    } else {  // format::kSinglePrefix
      std::uint32_t back = 0;
      for (int i = 0; i < format::kSingleOffsetBits; ++i) back = back << 1 | bit();
      item = {ItemKind::kSingle, back, 1};
      last_was_match = false;
    }
    items.push_back({pos, item, used});
    pos += item.length;
  }
  return items;
}

}  // namespace apack
