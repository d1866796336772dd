// What the two halves of the optimal parse share (internal to apack_lib): an
// arrival (one way to have written everything before a position), the
// cheapest arrivals a later match can start from, and the one-byte item of
// every position. parse_optimal.cpp keeps the arrivals per position and
// drives the parse; parse_gaps.cpp offers matches across gaps of one-byte
// items and whole repeat chains.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "apack/items.h"

namespace apack::parse {

inline constexpr std::uint32_t kUnreached = std::numeric_limits<std::uint32_t>::max();

// A match this long is taken whole, and the match finder stops looking for
// longer ones at it: its gamma length costs 18 bits or more, so another
// split of it gains a few bits per kilobyte at most, while going on would
// make runs and repeated banks quadratic.
inline constexpr std::uint32_t kNiceLength = 1024;

// Of the offsets the tree search passes, each one that reaches further than
// all nearer ones is tried; of the others, only the nearest this many, for
// the R0 they leave (farther ones seldom pay, and the search passes up to
// max_depth of them on repetitive data). The few of kNiceLength or more
// (MatchFinder::FindLonger's) are all tried: a repeated bank may want any.
inline constexpr std::size_t kTreeOtherOffsets = 24;

// Arrival::gap of an arrival that ends a repeat chain.
inline constexpr std::uint8_t kChainGap = 0xFF;

struct Arrival {
  std::uint32_t cost = kUnreached;  // bits since the start of the segment
  std::uint32_t r0 = 0;             // R0 after the item; 0 while there is none
  std::uint32_t length = 0;         // bytes the item covers (0: segment start)
  ItemKind kind = ItemKind::kLiteral;
  std::uint8_t from_slot = 0;       // arrival at (position - length) it extends
  // The single-byte item's 4-bit offset.
  std::uint8_t single_back = 0;
  // When not 0: the match covers length - gap bytes and is followed by `gap`
  // literals or single bytes (see GapOffers::OfferAcrossGap); kChainGap: the
  // item is a whole repeat chain that starts with a match of this kind (see
  // GapOffers::OfferRepeatChain).
  std::uint8_t gap = 0;
  bool last_was_match() const {
    return gap == 0 &&
           (kind == ItemKind::kShort || kind == ItemKind::kNormal || kind == ItemKind::kRepeat);
  }
};

// The arrival table's size (and the memory figure in apack.h) rests on this.
static_assert(sizeof(Arrival) == 16);

// At a position already expanded: the cheapest arrival with each LWM (cost,
// slot); kUnreached where there is none. A match leaves the same state
// whichever arrival it starts from, so these are all a match needs.
struct Cheapest {
  std::uint32_t cost[2] = {kUnreached, kUnreached};
  int slot[2] = {0, 0};
};

// The one-byte item that gives each byte: the single-byte item's offset
// where it can (0 for a zero byte), else -1 for a literal; and the bits of
// those items before each position, so that a run of them is priced by one
// subtraction.
struct OneByteItems {
  explicit OneByteItems(std::span<const std::uint8_t> data);
  std::vector<std::int8_t> single_back;
  std::vector<std::uint32_t> bits_before;  // data.size() + 1 entries
  Item ItemAt(std::size_t pos) const {
    const int back = single_back[pos];
    return back >= 0 ? Item{ItemKind::kSingle, static_cast<std::uint32_t>(back), 1}
                     : Item{ItemKind::kLiteral, 0, 1};
  }
};

}  // namespace apack::parse
