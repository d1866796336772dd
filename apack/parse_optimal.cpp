// The optimal parse: a forward pass that finds, for every position, the
// cheapest ways (in bits) to have written everything before it, then a walk
// back from the end along the cheapest one.
//
// The price of an item depends on the decoder state the previous items left:
// R0 (a repeat match copies from it) and LWM (a repeat is only allowed after
// a literal or single byte, and there a normal match sends its offset's high
// part plus 3 instead of plus 2). One cheapest arrival per position is not
// enough: a dearer arrival with a useful R0 can win later. So each position
// keeps up to kSlots arrivals with distinct (R0, LWM), cheapest first (more
// for small inputs, see kSmallInputSlots).
//
// From each position the pass offers:
// - to the next position, every arrival extended by a literal, or by the
//   single-byte item when the byte is zero or stands 1..15 back (same state,
//   two bits less) - see CarryByOneByte;
// - for each arrival after a literal or single byte, repeat matches at its R0;
// - for every length the match finder reaches, the nearest offset for it, as
//   a short match (2 or 3 bytes at offsets below 128) or a normal match, and
//   the other offsets the finder passed at their full length, for the R0 they
//   leave. A normal match leaves the same state whichever arrival it starts
//   from, so only the cheapest arrival with each LWM is tried for it;
// - matches that end a few one-byte items before this position at an offset
//   that repeats here (OfferAcrossGap), so that no offset a repeat wants is
//   lost for not being the nearest, or for dropping out of the slots;
// - whole repeat chains "match, one-byte gap, repeat, gap, ..., repeat, gap"
//   that end here, at offsets the finder gives or that an index of the bytes
//   around a one-byte gap gives (OfferRepeatChain, OfferChainsAcrossGap):
//   long runs with scattered changes pay most with them, and their offset is
//   seldom the nearest for any length, so it has no arrival where the chain
//   starts.
//
// An arrival dearer than the cheapest at its position by more than its R0
// could ever win back (MostAnR0CanGain) is dropped: that prunes nothing the
// best parse needs, and most of the work on repetitive data. What the slot
// limit drops may be needed, most of all on large inputs with their fewer
// slots.
//
// Long matches (kNiceLength or more) are taken whole: after the first few
// positions they cover, those positions are not expanded, which keeps runs
// linear. Input is parsed in segments of kSegmentSize positions to bound
// memory; matches still reach back across segments.
#include <algorithm>
#include <array>
#include <cassert>
#include <bit>
#include <cstring>
#include <limits>

#include "apack/items.h"
#include "apack/large_buffer.h"
#include "apack/match_finder.h"

namespace apack {
namespace {

// Arrivals kept per position: more find a little more and cost time, so
// inputs up to kSmallInput bytes (a bank, a CHR block) keep more.
constexpr int kSlots = 16;
constexpr int kSmallInputSlots = 24;
constexpr std::size_t kSmallInput = std::size_t{1} << 17;
constexpr std::uint32_t kNiceLength = 1024;
constexpr int kMaxSearchDepth = 128;
// Lengths up to this are each tried; of a longer match only its full length.
constexpr std::uint32_t kEnumeratedLength = 32;
// Nearest positions with the same first two bytes tried for the R0 they leave.
constexpr std::size_t kNearbyOffsets = 6;
constexpr std::uint32_t kNearbyMaxLength = 256;
// Of the other positions the tree search passes, the nearest this many are tried.
constexpr std::size_t kTreeOtherOffsets = 24;
// Matches of kNiceLength or more tried at their full length.
constexpr std::size_t kLongerOffsets = 8;
// Positions right after the start of a long match still expanded: a better
// long match may start a byte or two later.
constexpr std::size_t kExpandedAfterLong = 4;
// A repeat match may pick up an offset last used this many one-byte items
// back, and a match of up to kMaxGapMatch bytes before them.
constexpr std::uint32_t kMaxGap = 8;
constexpr std::uint32_t kMaxGapMatch = 32;
// A repeat chain (see OfferRepeatChain) reaches back at most this many runs
// and this many bytes.
constexpr int kMaxChainLinks = 16;
constexpr std::size_t kMaxChainReach = 512;
// Arrival::gap of an arrival that ends a repeat chain.
constexpr std::uint8_t kChainGap = 0xFF;
constexpr std::size_t kSegmentSize = std::size_t{1} << 16;
constexpr std::uint32_t kUnreached = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint32_t kNoPosition = std::numeric_limits<std::uint32_t>::max();
// Earlier positions looked at for a chain across the byte before pos
// (OfferChainsAcrossGap).
constexpr int kSkipCandidates = 4;

// The most an arrival with this R0 can still gain, over the whole rest of the
// parse, on the cheapest arrival at the same position: that one can copy
// every later item, except that the first repeat at this R0 becomes a normal
// match at this offset (at most OffsetBits - 4 bits dearer; a short match is
// 5 dearer) and the first item may pay up to 2 bits for the other LWM. An
// arrival dearer than the cheapest by more can be dropped without loss.
// That holds while every repeat at R0 has a match to stand in for it. From
// kMiddleOffset on, a repeat of 2 bytes has none (nor one of 3 from
// kFarOffset on): the cheapest arrival has to spend literals on each of them
// until a longer one comes, so there is no bound, and only the slot limit
// drops such an arrival.
constexpr std::uint32_t kUnboundedGain = std::uint32_t{1} << 30;
constexpr std::uint32_t MostAnR0CanGain(std::uint32_t r0) {
  if (r0 >= format::kMiddleOffset) return kUnboundedGain;
  return r0 == 0 ? 2 : OffsetBits(r0, false) - RepeatBits(2) + format::GammaBits(2) + 2;
}

// Bit i (i < count <= 16) set when the byte at pos - 1 - i equals the one
// `offset` before it. Needs pos >= count + offset.
std::uint32_t EqualBytesBefore(const std::uint8_t* data, std::size_t pos, std::uint32_t offset,
                               std::size_t count) {
  std::uint32_t equal = 0;
  if (std::endian::native == std::endian::little && pos >= 16 + std::size_t{offset}) {
    // Sixteen bytes at a time: bit j of `by_address` is the byte at pos - 16 + j.
    std::uint32_t by_address = 0;
    for (int half = 0; half < 2; ++half) {
      std::uint64_t a = 0;
      std::uint64_t b = 0;
      std::memcpy(&a, data + pos - 16 + 8 * half, 8);
      std::memcpy(&b, data + pos - 16 + 8 * half - offset, 8);
      const std::uint64_t x = a ^ b;
      constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Full;
      const std::uint64_t zero_bytes = ~(((x & kLow7) + kLow7) | x | kLow7);  // 0x80 where equal
      by_address |= static_cast<std::uint32_t>((zero_bytes * 0x0002040810204081ull) >> 56) << (8 * half);
    }
    // Reverse the 16 bits: bit i is then the byte at pos - 1 - i.
    std::uint32_t v = by_address;
    v = (v >> 1 & 0x5555u) | (v & 0x5555u) << 1;
    v = (v >> 2 & 0x3333u) | (v & 0x3333u) << 2;
    v = (v >> 4 & 0x0F0Fu) | (v & 0x0F0Fu) << 4;
    v = (v >> 8 & 0x00FFu) | (v & 0x00FFu) << 8;
    equal = v & ((1u << count) - 1);
  } else {
    for (std::size_t i = 0; i < count; ++i) {
      equal |= static_cast<std::uint32_t>(data[pos - 1 - i] == data[pos - 1 - i - offset]) << i;
    }
  }
  return equal;
}

struct Arrival {
  std::uint32_t cost = kUnreached;  // bits since the start of the segment
  std::uint32_t r0 = 0;             // R0 after the item; 0 while there is none
  std::uint32_t length = 0;         // bytes the item covers (0: segment start)
  ItemKind kind = ItemKind::kLiteral;
  std::uint8_t from_slot = 0;       // arrival at (position - length) it extends
  std::uint8_t single_back = 0;     // the single-byte item's 4-bit offset
  // When not 0: the match covers length - gap bytes and is followed by `gap`
  // literals or single bytes (see OfferAcrossGap); kChainGap: the item is a
  // whole repeat chain that starts with a match of this kind (see
  // OfferRepeatChain).
  std::uint8_t gap = 0;
  bool last_was_match() const {
    return gap == 0 &&
           (kind == ItemKind::kShort || kind == ItemKind::kNormal || kind == ItemKind::kRepeat);
  }
};

template <int kSlots>
class OptimalParser {
 public:
  explicit OptimalParser(std::span<const std::uint8_t> data)
      : data_(data),
        finder_(data, kNiceLength, kMaxSearchDepth),
        matches_(kMaxSearchDepth + kNiceLength + kLongerOffsets + kNearbyOffsets),
        single_back_(data.size(), -1),
        one_byte_bits_before_(data.size() + 1, 0),
        skip_buckets_(std::size_t{kSkipGaps} << kSkipHashBits, EmptyBucket()) {
    // Per position: the single-byte item's offset if it can give the byte,
    // and the bits of the one-byte items (literal or single) before it.
    for (std::size_t pos = 0; pos < data.size(); ++pos) {
      if (data[pos] == 0) {
        single_back_[pos] = 0;
      } else {
        const auto reach = static_cast<int>(std::min<std::size_t>(format::kSingleMaxOffset, pos));
        for (int back = 1; back <= reach; ++back) {
          if (data[pos - static_cast<std::size_t>(back)] == data[pos]) {
            single_back_[pos] = static_cast<std::int8_t>(back);
            break;
          }
        }
      }
      one_byte_bits_before_[pos + 1] =
          one_byte_bits_before_[pos] + (single_back_[pos] >= 0 ? kSingleBits : kLiteralBits);
    }
  }

  static constexpr std::array<std::uint32_t, kSkipCandidates> EmptyBucket() {
    std::array<std::uint32_t, kSkipCandidates> bucket{};
    bucket.fill(kNoPosition);
    return bucket;
  }

  std::vector<Item> Run() {
    std::vector<Item> items;
    finder_.FindAndInsert(0, matches_.data());  // the leading literal
    Arrival state;                              // no R0, LWM 0
    for (std::size_t start = 1; start < data_.size();) {
      const std::size_t end = std::min(data_.size(), start + kSegmentSize);
      state = ParseSegment(start, end, state, items);
      start = end;
    }
    return items;
  }

 private:
  Arrival* SlotsAt(std::size_t pos) { return &arrivals_[(pos - segment_start_) * kSlots]; }
  // How many of the slots at `pos` hold an arrival (they come first).
  std::uint8_t& CountAt(std::size_t pos) { return counts_[pos - segment_start_]; }

  // Keeps `offer` at `pos` if it is among the kSlots cheapest there and no
  // arrival with the same state is as cheap.
  void Offer(std::size_t pos, const Arrival& offer) {
    Arrival* const slots = SlotsAt(pos);
    std::uint8_t& count = CountAt(pos);
    if (count == kSlots && offer.cost > slots[kSlots - 1].cost) return;
    if (count > 0 && offer.cost > slots[0].cost + MostAnR0CanGain(offer.r0)) return;
    const bool lwm = offer.last_was_match();
    // The entry to overwrite: the same state, else the first free one, else the dearest.
    int drop = 0;
    while (drop < count) {
      if (slots[drop].r0 == offer.r0 && slots[drop].last_was_match() == lwm) {
        if (slots[drop].cost <= offer.cost) return;
        break;
      }
      ++drop;
    }
    if (drop == count) {
      if (count < kSlots) {
        ++count;
      } else {
        drop = kSlots - 1;
      }
    }
    int at = drop;
    while (at > 0 && slots[at - 1].cost >= offer.cost) {
      slots[at] = slots[at - 1];
      --at;
    }
    slots[at] = offer;
  }

  Arrival ParseSegment(std::size_t start, std::size_t end, const Arrival& entry,
                       std::vector<Item>& items);
  void CarryByOneByte(std::size_t pos, int single_back);
  void OfferAcrossGap(std::size_t pos, std::size_t tree_count, std::size_t match_count);
  // The cheapest match item of `length` at `offset` that starts from the
  // arrivals at `start` (a short match where one fits, else a normal match
  // from either LWM): its cost up to its end, kUnreached if none can.
  struct MatchStart {
    std::uint32_t cost = kUnreached;
    ItemKind kind = ItemKind::kNormal;
    std::uint8_t from_slot = 0;
  };
  MatchStart PriceMatchFrom(std::size_t start, std::uint32_t offset, std::uint32_t length) const;
  void OfferRepeatChain(std::size_t pos, std::uint32_t offset, int first_link);
  // A match that opens a chain: where it starts, and its price.
  struct Opening {
    std::uint32_t start = 0;
    MatchStart match;
  };
  Opening CheapestOpening(std::uint32_t offset, std::size_t run_start, std::size_t run_end);
  struct KnownOpening {
    std::uint32_t offset = 0;  // 0: an empty entry
    std::uint32_t run_end = 0;
    std::uint32_t enumerated = 0;  // lengths 2..enumerated were tried
    Opening opening;
  };
  static constexpr int kOpeningHashBits = 14;
  std::vector<KnownOpening> openings_;  // cleared for each segment
  void OfferChainsAcrossGap(std::size_t pos);
  std::size_t RunStart(std::size_t q, std::uint32_t offset, std::size_t lowest) const;
  template <typename Visit>
  void WalkChain(std::size_t pos, std::uint32_t offset, std::size_t lowest, Visit&& visit) const;
  void ExpandPosition(std::size_t pos, std::size_t end, std::size_t tree_count,
                      std::size_t match_count, std::size_t& long_end);

  std::span<const std::uint8_t> data_;
  MatchFinder finder_;
  std::vector<Match> matches_;
  LargeBuffer<Arrival> arrivals_;  // kSlots per position of the segment
  std::vector<std::uint8_t> counts_;  // per position of the segment
  std::size_t segment_start_ = 0;
  std::vector<std::int8_t> single_back_;
  std::vector<std::uint32_t> one_byte_bits_before_;
  // Per position of the segment, once expanded: the cheapest arrival for
  // each LWM (cost, slot); kUnreached where there is none.
  struct Cheapest {
    std::uint32_t cost[2] = {kUnreached, kUnreached};
    int slot[2] = {0, 0};
  };
  std::vector<Cheapest> cheapest_;
  // CarryByOneByte's arrivals before they merge (a member: constructing them
  // arrivals per position would cost more than the merge).
  std::array<Arrival, static_cast<std::size_t>(kSlots)> carried_scratch_;
  // Per hash of the two bytes before the last `gap` (1..kSkipGaps) bytes
  // before a position and the three from it on: the latest kSkipCandidates
  // positions, newest first (see OfferChainsAcrossGap). A bucket, not a hash
  // chain: one memory access per look-up. (Gaps of 2 cost more time than
  // they won.)
  static constexpr int kSkipHashBits = 12;
  static constexpr int kSkipGaps = 1;
  using SkipBucket = std::array<std::uint32_t, kSkipCandidates>;
  std::vector<SkipBucket> skip_buckets_;  // kSkipGaps tables, one after the other
  std::uint32_t SkipHash(std::size_t pos, std::size_t gap) const {
    const std::uint8_t* const p = data_.data() + pos;
    const std::uint32_t v = (std::uint32_t{p[-2 - static_cast<std::ptrdiff_t>(gap)]} << 24 |
                             std::uint32_t{p[-1 - static_cast<std::ptrdiff_t>(gap)]} << 16 |
                             std::uint32_t{p[0]} << 8 | p[1]) ^
                            (std::uint32_t{p[2]} * 0x9E3779B1u);
    return (v * 0x85EBCA6Bu) >> (32 - kSkipHashBits);
  }
  void InsertSkip(std::size_t pos) {
    for (std::size_t gap = 1; gap <= kSkipGaps; ++gap) {
      if (pos < gap + 2 || pos + 3 > data_.size()) return;
      SkipBucket& bucket = skip_buckets_[((gap - 1) << kSkipHashBits) + SkipHash(pos, gap)];
      std::memmove(bucket.data() + 1, bucket.data(), (kSkipCandidates - 1) * sizeof(std::uint32_t));
      bucket[0] = static_cast<std::uint32_t>(pos);
    }
  }
};

template <int kSlots>
void OptimalParser<kSlots>::ExpandPosition(std::size_t pos, std::size_t end, std::size_t tree_count,
                                   std::size_t match_count, std::size_t& long_end) {
  const Arrival* const slots = SlotsAt(pos);
  const std::uint8_t* const here = data_.data() + pos;
  const auto remaining = static_cast<std::uint32_t>(end - pos);
  const std::uint32_t probe_limit = std::min(remaining, kNiceLength);

  auto offer_match = [&](std::uint32_t cost, std::uint32_t offset, std::uint32_t length,
                         ItemKind kind, int from) {
    Arrival arrival;
    arrival.cost = cost;
    arrival.r0 = offset;
    arrival.length = length;
    arrival.kind = kind;
    arrival.from_slot = static_cast<std::uint8_t>(from);
    Offer(pos + length, arrival);
  };
  // Lengths [first, last] of one offset: each up to kEnumeratedLength, then only the last.
  auto for_lengths = [](std::uint32_t first, std::uint32_t last, auto&& offer) {
    const std::uint32_t enumerated_end = std::min(last, kEnumeratedLength);
    for (std::uint32_t length = first; length <= enumerated_end; ++length) offer(length);
    if (last > enumerated_end && last >= first) offer(last);
  };

  const int single_back = single_back_[pos];

  std::uint32_t best_cost[2] = {kUnreached, kUnreached};  // cheapest arrival per LWM
  int best_slot[2] = {0, 0};
  const int slot_count = CountAt(pos);
  for (int s = 0; s < slot_count; ++s) {
    const Arrival& from = slots[s];
    const bool lwm = from.last_was_match();
    if (from.cost < best_cost[lwm]) {
      best_cost[lwm] = from.cost;
      best_slot[lwm] = s;
    }

    // A repeat match (only after a literal or single byte).
    if (from.r0 == 0 || lwm || remaining < 2) continue;
    if (from.cost > slots[0].cost + MostAnR0CanGain(from.r0)) continue;
    std::uint32_t length = ExtendMatch(here, here - from.r0, 0, probe_limit);
    if (length == kNiceLength) length = ExtendMatch(here, here - from.r0, length, remaining);
    if (length < 2) continue;
    for_lengths(2, length, [&](std::uint32_t l) {
      offer_match(from.cost + RepeatBits(l), from.r0, l, ItemKind::kRepeat, s);
    });
    if (length >= kNiceLength) long_end = std::max(long_end, pos + length);
  }

  cheapest_[pos - segment_start_] = {{best_cost[0], best_cost[1]}, {best_slot[0], best_slot[1]}};

  // Matches from the finder. Each record length comes with its nearest
  // offset and covers the lengths since the previous record; every other
  // offset the search passed is tried at its full length only, for the R0 it
  // leaves (a repeat after the next literal may want exactly that offset).
  const int any_slot = best_cost[0] <= best_cost[1] ? best_slot[0] : best_slot[1];
  const std::uint32_t any_cost = std::min(best_cost[0], best_cost[1]);
  std::uint32_t previous_length = 1;
  for (std::size_t k = 0; k < match_count; ++k) {
    const std::uint32_t offset = matches_[k].offset;
    std::uint32_t length = std::min(matches_[k].length, remaining);
    if (length < 2 || (k >= tree_count && length >= kNearbyMaxLength)) continue;
    if (length == kNiceLength) length = ExtendMatch(here, here - offset, length, remaining);
    const bool record = length > previous_length;
    if (!record && k < tree_count && k >= kTreeOtherOffsets) continue;
    const std::uint32_t first_length = record ? previous_length + 1 : length;
    if (offset > format::kShortMaxOffset && length < format::NormalMinLength(offset)) {
      if (record) previous_length = length;
      continue;  // too short for any item at this offset
    }

    if (offset <= format::kShortMaxOffset) {
      const std::uint32_t short_end = std::min(length, format::kShortMaxLength);
      for (std::uint32_t l = std::max(first_length, format::kShortMinLength); l <= short_end; ++l) {
        offer_match(any_cost + kShortBits, offset, l, ItemKind::kShort, any_slot);
      }
    }
    // The cheaper of the two LWM starts for this offset.
    const std::uint32_t after_literal =
        best_cost[0] == kUnreached ? kUnreached : best_cost[0] + OffsetBits(offset, false);
    const std::uint32_t after_match =
        best_cost[1] == kUnreached ? kUnreached : best_cost[1] + OffsetBits(offset, true);
    const std::uint32_t base = std::min(after_literal, after_match);
    const int from = after_literal <= after_match ? best_slot[0] : best_slot[1];
    for_lengths(std::max(first_length, format::NormalMinLength(offset)), length,
                [&](std::uint32_t l) {
                  offer_match(base + format::GammaBits(l - format::NormalLengthBias(offset)),
                              offset, l, ItemKind::kNormal, from);
                });
    if (length >= kNiceLength) long_end = std::max(long_end, pos + length);
    if (record) previous_length = length;
  }

  CarryByOneByte(pos, single_back);
}

// Extends every arrival at `pos` by a literal, or by the single-byte item
// when `single_back` >= 0, into pos + 1. Everything else that reaches pos + 1
// is a match (LWM 1) and is in place by now, while these all have LWM 0, so
// the two sorted lists merge without comparing states across them; within
// ours, two arrivals with the same R0 become one state, the cheaper kept.
template <int kSlots>
void OptimalParser<kSlots>::CarryByOneByte(std::size_t pos, int single_back) {
  const Arrival* const slots = SlotsAt(pos);
  Arrival* const target = SlotsAt(pos + 1);
  const int target_count = CountAt(pos + 1);
  // When nothing else reached pos + 1, the carried arrivals go straight there.
  Arrival* const carried = target_count == 0 ? target : carried_scratch_.data();

  const std::uint32_t bits = single_back >= 0 ? kSingleBits : kLiteralBits;
  int carried_count = 0;
  std::uint64_t r0_seen = 0;  // one bit per hash of the R0 values so far
  const int slot_count = CountAt(pos);
  for (int s = 0; s < slot_count; ++s) {
    if (slots[s].cost > slots[0].cost + MostAnR0CanGain(slots[s].r0)) continue;
    const std::uint64_t r0_bit = std::uint64_t{1} << ((slots[s].r0 * 0x9E3779B1u) >> 26);
    if (r0_seen & r0_bit) {
      bool seen = false;
      for (int t = 0; t < s && !seen; ++t) seen = slots[t].r0 == slots[s].r0;
      if (seen) continue;
    }
    r0_seen |= r0_bit;
    Arrival& next = carried[carried_count++];
    next.cost = slots[s].cost + bits;
    next.r0 = slots[s].r0;
    next.length = 1;
    next.kind = single_back >= 0 ? ItemKind::kSingle : ItemKind::kLiteral;
    next.from_slot = static_cast<std::uint8_t>(s);
    next.single_back = static_cast<std::uint8_t>(single_back >= 0 ? single_back : 0);
    next.gap = 0;
  }
  CountAt(pos + 1) = static_cast<std::uint8_t>(std::min(kSlots, target_count + carried_count));
  if (target_count == 0 || carried_count == 0) return;

  // Merge from the back, in place: the dearest beyond kSlots fall off, and
  // at equal cost the arrivals already there stay first.
  int from_target = target_count - 1;
  int from_carried = carried_count - 1;
  auto target_is_dearer = [&] {
    return from_target >= 0 && target[from_target].cost > carried[from_carried].cost;
  };
  for (int out = target_count + carried_count - 1; from_carried >= 0; --out) {
    const bool take_target = target_is_dearer();
    if (out >= kSlots) {
      (take_target ? from_target : from_carried) -= 1;
      continue;
    }
    target[out] = take_target ? target[from_target--] : carried[from_carried--];
  }
}

// A repeat match at `pos` needs R0 set by a match a few one-byte items
// earlier, and often that match's offset is not the nearest one for its
// length, so it was never tried there; and if it was, its state may have
// dropped out of the slots while the one-byte items were passed. So, for
// each offset the finder gives at `pos`, look back over a gap of 1..kMaxGap
// bytes that differ there: if the bytes before the gap match at that offset,
// offer at `pos` the whole "match, then the gap as one-byte items", which
// leaves R0 = that offset and LWM 0, ready for the repeat. The positions
// before `pos` are all done, so their cheapest arrivals are final.
template <int kSlots>
void OptimalParser<kSlots>::OfferAcrossGap(std::size_t pos, std::size_t tree_count,
                                   std::size_t match_count) {
  const std::uint8_t* const data = data_.data();
  std::uint32_t longest = 0;
  for (std::size_t k = 0; k < match_count; ++k) {
    const std::uint32_t offset = matches_[k].offset;
    // The same offsets as ExpandPosition tries.
    const bool record = k < tree_count && matches_[k].length > longest;
    if (record) longest = matches_[k].length;
    if (k < tree_count && k >= kTreeOtherOffsets && !record) continue;
    const std::size_t reach =
        std::min<std::size_t>({kMaxGap + 2, pos - segment_start_, pos - offset});
    const std::uint32_t equal = EqualBytesBefore(data, pos, offset, reach);
    // A gap of g bytes: the byte at pos - g differs, the two before it match.
    std::uint32_t gaps = ~equal & (equal >> 1) & (equal >> 2) & ((1u << kMaxGap) - 1);
    // A chain needs a gap right before pos.
    if (gaps != 0 && (equal & 3) != 3) {
      OfferRepeatChain(pos, offset, 2);
    }
    for (; gaps != 0; gaps &= gaps - 1) {
      const auto gap = static_cast<std::uint32_t>(std::countr_zero(gaps)) + 1;
      const std::size_t match_end = pos - gap;  // the match covers [start, match_end)
      // How far back the bytes before the gap match at this offset.
      const std::size_t back_limit = std::min<std::size_t>(
          {kMaxGapMatch, match_end - segment_start_, match_end - offset});
      std::uint32_t back = 2;
      while (back < back_limit && data[match_end - 1 - back] == data[match_end - 1 - back - offset]) {
        ++back;
      }

      // The cheapest match of 2..back bytes that ends there.
      const Opening opening = CheapestOpening(offset, match_end - back, match_end);
      if (opening.match.cost == kUnreached) continue;
      Arrival best;
      best.cost = opening.match.cost + one_byte_bits_before_[pos] - one_byte_bits_before_[match_end];
      best.r0 = offset;
      best.length = static_cast<std::uint32_t>(pos - opening.start);
      best.kind = opening.match.kind;
      best.from_slot = opening.match.from_slot;
      best.gap = static_cast<std::uint8_t>(gap);
      Offer(pos, best);
    }
  }
}

// Walks back from `pos` over the bytes that equal the ones `offset` before
// them, never below `lowest`: first a gap of 1..kMaxGap bytes that start no
// run, then a run (2 or more equal bytes, as many as there are), then again a
// gap and a run, and so on. Calls visit(run_start, run_end, gap_end) for each
// run, nearest first, where [run_end, gap_end) is the gap after it; stops when
// visit returns false, or at a gap that is empty or too long. The walk
// depends on the data only, so the walk back after the parse sees the same
// runs as the pass that priced them.
// The lowest q' in [lowest, q] with every byte of [q', q) equal to the one
// `offset` before it (lowest >= offset). Eight bytes at a time: runs in
// sparse data are long.
template <int kSlots>
std::size_t OptimalParser<kSlots>::RunStart(std::size_t q, std::uint32_t offset,
                                            std::size_t lowest) const {
  const std::uint8_t* const data = data_.data();
  if constexpr (std::endian::native == std::endian::little) {
    while (q >= lowest + 8) {
      std::uint64_t a = 0;
      std::uint64_t b = 0;
      std::memcpy(&a, data + q - 8, 8);
      std::memcpy(&b, data + q - 8 - offset, 8);
      if (const std::uint64_t x = a ^ b; x != 0) {
        // The highest differing byte is the last one in memory.
        return q - static_cast<std::size_t>(std::countl_zero(x)) / 8;
      }
      q -= 8;
    }
  }
  while (q > lowest && data[q - 1] == data[q - 1 - offset]) --q;
  return q;
}

template <int kSlots>
template <typename Visit>
void OptimalParser<kSlots>::WalkChain(std::size_t pos, std::uint32_t offset, std::size_t lowest,
                              Visit&& visit) const {
  const std::uint8_t* const data = data_.data();
  lowest = std::max<std::size_t>(lowest, offset);
  auto equal = [&](std::size_t at) { return data[at] == data[at - offset]; };
  std::size_t q = pos;
  for (int link = 0; link < kMaxChainLinks; ++link) {
    const std::size_t gap_end = q;
    while (q >= lowest + 2 && !(equal(q - 1) && equal(q - 2))) {
      --q;
      if (gap_end - q > kMaxGap) return;
    }
    if (q == gap_end || q < lowest + 2) return;
    const std::size_t run_end = q;
    q -= 2;
    q = RunStart(q, offset, lowest);
    if (!visit(q, run_end, gap_end)) return;
  }
}

// A repeat chain: a match at `offset`, then again and again a few literals
// or single bytes and a repeat match at the same offset. The offset is seldom
// the nearest one for the short runs at the chain's start, so no arrival with
// that R0 is there for the first repeat; once the runs grow long enough for
// the match finder to give the offset, the chain's start is long passed. So
// walk back from `pos` over the runs that match at the offset and the gaps
// between them, and offer at `pos` the whole chain "match, gap, repeat, gap,
// ..., repeat, gap" from its cheapest start, with R0 = offset and LWM 0. The
// opening match covers the end of run `first_link` or one further back (run
// 1 is the nearest; for the finder's offsets OfferAcrossGap covers it).
template <int kSlots>
typename OptimalParser<kSlots>::MatchStart OptimalParser<kSlots>::PriceMatchFrom(
    std::size_t start, std::uint32_t offset, std::uint32_t length) const {
  const Cheapest& from = cheapest_[start - segment_start_];
  std::uint32_t cost = kUnreached;
  int lwm = 0;
  ItemKind kind = ItemKind::kNormal;
  if (offset <= format::kShortMaxOffset && length <= format::kShortMaxLength) {
    lwm = from.cost[1] < from.cost[0] ? 1 : 0;
    if (from.cost[lwm] != kUnreached) cost = from.cost[lwm] + kShortBits;
    kind = ItemKind::kShort;
  } else if (length >= format::NormalMinLength(offset)) {
    const std::uint32_t length_bits = format::GammaBits(length - format::NormalLengthBias(offset));
    for (int l = 0; l < 2; ++l) {
      if (from.cost[l] == kUnreached) continue;
      const std::uint32_t c = from.cost[l] + OffsetBits(offset, l != 0) + length_bits;
      if (c < cost) {
        cost = c;
        lwm = l;
      }
    }
  }
  return {cost, kind, static_cast<std::uint8_t>(from.slot[lwm])};
}

// The cheapest match at `offset` that ends a run [run_start, run_end) of a
// chain: every start up to kMaxGapMatch bytes before its end, and the whole
// run. Walks from later positions meet the same runs again and again, so
// the answers for the starts near the end, which depend on the run's end
// only, are kept (by a hash, the newest answer for each); the whole run,
// whose start a walk may clip, is priced each time.
template <int kSlots>
typename OptimalParser<kSlots>::Opening OptimalParser<kSlots>::CheapestOpening(
    std::uint32_t offset, std::size_t run_start, std::size_t run_end) {
  const auto run_length = static_cast<std::uint32_t>(run_end - run_start);
  const std::uint32_t enumerated = std::min(run_length, kMaxGapMatch);
  const auto to = static_cast<std::uint32_t>(run_end);
  const std::uint32_t hash = ((offset * 0x9E3779B1u) ^ (to * 0x85EBCA6Bu) ^ (enumerated * 0xC2B2AE35u)) *
                             0x27D4EB2Fu >> (32 - kOpeningHashBits);
  KnownOpening& known = openings_[hash];
  if (known.offset != offset || known.run_end != to || known.enumerated != enumerated) {
    known = {offset, to, enumerated, {}};
    for (std::uint32_t length = 2; length <= enumerated; ++length) {
      const MatchStart match = PriceMatchFrom(run_end - length, offset, length);
      if (match.cost < known.opening.match.cost) known.opening = {to - length, match};
    }
  }
  Opening opening = known.opening;
  if (run_length > enumerated) {
    const MatchStart whole = PriceMatchFrom(run_start, offset, run_length);
    if (whole.cost < opening.match.cost) opening = {static_cast<std::uint32_t>(run_start), whole};
  }
  return opening;
}

template <int kSlots>
void OptimalParser<kSlots>::OfferRepeatChain(std::size_t pos, std::uint32_t offset, int first_link) {
  if (pos - segment_start_ < 8) return;
  const std::size_t lowest = std::max(segment_start_, pos > kMaxChainReach ? pos - kMaxChainReach : 0);
  std::uint32_t tail = 0;  // bits from the end of the current run to pos
  int link = 0;
  Arrival best;
  WalkChain(pos, offset, lowest, [&](std::size_t run_start, std::size_t run_end, std::size_t gap_end) {
    tail += one_byte_bits_before_[gap_end] - one_byte_bits_before_[run_end];
    if (++link >= first_link) {
      const Opening opening = CheapestOpening(offset, run_start, run_end);
      if (opening.match.cost != kUnreached && opening.match.cost + tail < best.cost) {
        best.cost = opening.match.cost + tail;
        best.r0 = offset;
        best.length = static_cast<std::uint32_t>(pos - opening.start);
        best.kind = opening.match.kind;
        best.from_slot = opening.match.from_slot;
        best.gap = kChainGap;
      }
    }
    // Beyond this run, it is a repeat.
    tail += RepeatBits(static_cast<std::uint32_t>(run_end - run_start));
    return true;
  });
  if (best.cost != kUnreached) Offer(pos, best);
}

// Repeat chains whose offset the match finder never gives, because at every
// length some nearer offset matches as far. Such an offset matches the three
// bytes from pos and the two before the last `gap` bytes (up to kSkipGaps),
// but not the byte at pos - 1: earlier positions with the same five bytes
// around their own gap are looked up by hash, and each that differs in the
// byte before it is tried as a chain from the nearest run on.
template <int kSlots>
void OptimalParser<kSlots>::OfferChainsAcrossGap(std::size_t pos) {
  if (pos + 3 > data_.size() || pos - segment_start_ < 5) return;
  const std::uint8_t* const data = data_.data();
  for (std::size_t gap = 1; gap <= kSkipGaps; ++gap) {
    for (const std::uint32_t candidate : skip_buckets_[((gap - 1) << kSkipHashBits) + SkipHash(pos, gap)]) {
      if (candidate == kNoPosition) break;
      const std::size_t q = candidate;
      if (q < gap + 2 || data[q - 1] == data[pos - 1] ||
          data[q - gap - 1] != data[pos - gap - 1] || data[q - gap - 2] != data[pos - gap - 2] ||
          std::memcmp(data + q, data + pos, 3) != 0) {
        continue;
      }
      OfferRepeatChain(pos, static_cast<std::uint32_t>(pos - q), 1);
    }
  }
}

template <int kSlots>
Arrival OptimalParser<kSlots>::ParseSegment(std::size_t start, std::size_t end, const Arrival& entry,
                                    std::vector<Item>& items) {
  segment_start_ = start;
  arrivals_.Reserve((end - start + 1) * kSlots);
  counts_.assign(end - start + 1, 0);
  cheapest_.assign(end - start + 1, Cheapest{});
  openings_.assign(std::size_t{1} << kOpeningHashBits, KnownOpening{});
  Arrival first = entry;
  first.cost = 0;
  first.length = 0;
  SlotsAt(start)[0] = first;
  CountAt(start) = 1;

  // After a long match only its first few positions and its end go on; the
  // positions in [skip_from, skip_to) are only added to the match finder.
  std::size_t skip_from = 0;
  std::size_t skip_to = 0;
  for (std::size_t pos = start; pos < end; ++pos) {
    std::size_t tree_count = finder_.FindAndInsert(pos, matches_.data());
    const auto insert_skip = [&] { InsertSkip(pos); };
    // Positions inside a long match, and any nothing reached, go no further.
    if ((pos >= skip_from && pos < skip_to) || CountAt(pos) == 0) {
      insert_skip();
      continue;
    }
    // The search stops at the first match of kNiceLength; farther ones may
    // run on much further (a bank that repeats an older one, not the last).
    if (tree_count > 0 && matches_[tree_count - 1].length == kNiceLength) {
      tree_count += finder_.FindLonger(pos, matches_.data() + tree_count - 1, kLongerOffsets) - 1;
    }
    const std::size_t match_count =
        tree_count + finder_.FindNearby(pos, matches_.data() + tree_count, kNearbyOffsets);
    OfferAcrossGap(pos, tree_count, match_count);
    OfferChainsAcrossGap(pos);
    insert_skip();
    std::size_t long_end = 0;
    ExpandPosition(pos, end, tree_count, match_count, long_end);
    if (long_end > skip_to) {
      if (skip_to <= pos) skip_from = pos + 1 + kExpandedAfterLong;
      skip_to = long_end;
    }
  }

  // Walk back from the cheapest arrival at the end.
  const std::size_t first_item = items.size();
  std::size_t pos = end;
  int slot = 0;
  assert(CountAt(end) > 0);  // every position after an expanded one is reached
  const Arrival last = SlotsAt(end)[0];
  while (pos > start) {
    const Arrival& arrival = SlotsAt(pos)[slot];
    if (arrival.gap == kChainGap) {
      // Items last first: gaps, repeats, and the match that starts the chain.
      const std::size_t chain_start = pos - arrival.length;
      WalkChain(pos, arrival.r0, chain_start,
                [&](std::size_t run_start, std::size_t run_end, std::size_t gap_end) {
                  for (std::size_t at = gap_end; at-- > run_end;) {
                    const int back = single_back_[at];
                    items.push_back(back >= 0
                                        ? Item{ItemKind::kSingle, static_cast<std::uint32_t>(back), 1}
                                        : Item{ItemKind::kLiteral, 0, 1});
                  }
                  const bool opening = run_start <= chain_start;
                  items.push_back(Item{opening ? arrival.kind : ItemKind::kRepeat, arrival.r0,
                                       static_cast<std::uint32_t>(run_end - std::max(run_start, chain_start))});
                  return !opening;
                });
      pos = chain_start;
      slot = arrival.from_slot;
      continue;
    }
    // The one-byte items after a match that crossed a gap, last first.
    for (std::size_t at = pos - 1; at >= pos - arrival.gap; --at) {
      const int back = single_back_[at];
      items.push_back(back >= 0 ? Item{ItemKind::kSingle, static_cast<std::uint32_t>(back), 1}
                                : Item{ItemKind::kLiteral, 0, 1});
    }
    Item item;
    item.kind = arrival.kind;
    item.length = arrival.length - arrival.gap;
    item.offset = arrival.kind == ItemKind::kSingle ? arrival.single_back : arrival.r0;
    items.push_back(item);
    pos -= arrival.length;
    slot = arrival.from_slot;
  }
  std::reverse(items.begin() + static_cast<std::ptrdiff_t>(first_item), items.end());
  return last;
}

}  // namespace

std::vector<Item> ParseOptimal(std::span<const std::uint8_t> data) {
  if (data.size() <= kSmallInput) return OptimalParser<kSmallInputSlots>(data).Run();
  return OptimalParser<kSlots>(data).Run();
}

}  // namespace apack
