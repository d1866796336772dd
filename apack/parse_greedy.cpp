// A quick greedy parse: at each position take whichever item saves the most
// bits over literals. Hash chains over 3-byte prefixes find the matches.
#include <algorithm>

#include "apack/items.h"

namespace apack {
namespace {

constexpr int kHashBits = 16;
constexpr int kMaxChain = 64;

// Reads three bytes, so callers must first check that `p` has them. The shift keeps the top 16 of
// the product's 32 bits, so the result always indexes `head`.
std::uint32_t Hash3(const std::uint8_t* p) {
  const std::uint32_t v = static_cast<std::uint32_t>(p[0]) << 16 |
                          static_cast<std::uint32_t>(p[1]) << 8 | p[2];
  return (v * 2654435761u) >> (32 - kHashBits);
}

// Needs 1 <= `offset` <= `pos`. The source may run into the bytes being matched: in a run of one
// byte, offset 1 matches to the end of the data.
std::uint32_t MatchLength(std::span<const std::uint8_t> data, std::size_t pos, std::size_t offset) {
  std::size_t length = 0;
  while (pos + length < data.size() && data[pos + length] == data[pos + length - offset]) ++length;
  return static_cast<std::uint32_t>(length);
}

}  // namespace

std::vector<Item> ParseGreedy(std::span<const std::uint8_t> data) {
  const std::size_t size = data.size();
  std::vector<std::int32_t> head(std::size_t{1} << kHashBits, -1);
  std::vector<std::int32_t> prev(size, -1);
  // Puts `pos` at the front of its hash chain: `head` holds the newest position, `prev` the next
  // older one, and -1 ends the chain. The last two positions have no full prefix and are skipped.
  auto insert = [&](std::size_t pos) {
    if (pos + 3 > size) return;
    const std::uint32_t h = Hash3(&data[pos]);
    prev[pos] = head[h];
    head[h] = static_cast<std::int32_t>(pos);
  };

  std::vector<Item> items;
  bool last_was_match = false;
  std::uint32_t last_offset = 0;
  insert(0);
  // No item covers byte 0, so the items describe the data from byte 1 on; empty or one-byte input
  // gives none.
  std::size_t pos = 1;
  while (pos < size) {
    // Bits saved against literals; a literal saves nothing.
    Item best{ItemKind::kLiteral, 0, 1};
    std::int64_t best_saving = 0;
    auto consider = [&](const Item& item, std::uint32_t bits) {
      // Signed, so an item dearer than its literals goes negative instead of wrapping. On a tie
      // the item considered first stays.
      const std::int64_t saving = std::int64_t{kLiteralBits} * item.length - bits;
      if (saving > best_saving) {
        best_saving = saving;
        best = item;
      }
    };

    if (data[pos] == 0) consider({ItemKind::kSingle, 0, 1}, kSingleBits);
    for (std::uint32_t back = 1; back <= format::kSingleMaxOffset && back <= pos; ++back) {
      if (data[pos - back] == data[pos]) {
        consider({ItemKind::kSingle, back, 1}, kSingleBits);
        break;
      }
    }
    if (!last_was_match && last_offset != 0) {
      const std::uint32_t length = MatchLength(data, pos, last_offset);
      if (length >= 2) consider({ItemKind::kRepeat, last_offset, length}, RepeatBits(length));
    }
    for (std::uint32_t offset = 1; offset <= format::kShortMaxOffset && offset <= pos; ++offset) {
      const std::uint32_t length = std::min(MatchLength(data, pos, offset), format::kShortMaxLength);
      if (length >= 2) consider({ItemKind::kShort, offset, length}, kShortBits);
      // All short matches cost the same, so no farther offset can beat one of full length.
      if (length == format::kShortMaxLength) break;
    }
    if (pos + 3 <= size) {
      // `pos` itself is not inserted yet, so each offset is at least 1.
      std::int32_t candidate = head[Hash3(&data[pos])];
      for (int step = 0; candidate >= 0 && step < kMaxChain; ++step) {
        const auto offset = static_cast<std::uint32_t>(pos - static_cast<std::size_t>(candidate));
        const std::uint32_t length = MatchLength(data, pos, offset);
        if (length >= format::NormalMinLength(offset)) {
          consider({ItemKind::kNormal, offset, length}, NormalBits(offset, length, last_was_match));
        }
        candidate = prev[static_cast<std::size_t>(candidate)];
      }
    }

    items.push_back(best);
    if (best.kind == ItemKind::kShort || best.kind == ItemKind::kNormal) last_offset = best.offset;
    last_was_match = best.kind == ItemKind::kShort || best.kind == ItemKind::kNormal ||
                     best.kind == ItemKind::kRepeat;
    // Indexes every byte the item covers, so that later matches can start inside it.
    for (std::size_t end = pos + best.length; pos < end; ++pos) insert(pos);
  }
  return items;
}


}  // namespace apack
