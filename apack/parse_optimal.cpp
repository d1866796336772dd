// The optimal parse: a forward pass that finds, for every position, the
// cheapest ways (in bits) to have written everything before it, then a walk
// back from the end along the cheapest one.
//
// The price of an item depends on the decoder state the previous items left:
// R0 (a repeat match copies from it) and LWM (a repeat is only allowed after
// a literal or single byte, and there a normal match sends its offset's high
// part plus 3 instead of plus 2). One cheapest arrival per position is not
// enough: a dearer arrival with a useful R0 can win later. So each position
// keeps up to kSlotCount arrivals with distinct (R0, LWM), cheapest first
// (more for small inputs, see kSmallInputSlots).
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
//   that repeats here, so that no offset a repeat wants is lost for not
//   being the nearest, or for dropping out of the slots; and whole repeat
//   chains "match, one-byte gap, repeat, gap, ..., repeat, gap" that end
//   here: long runs with scattered changes pay most with them, and their
//   offset is seldom the nearest for any length, so it has no arrival where
//   the chain starts. These are GapOffers' (parse_gaps.cpp); this file keeps
//   the arrivals and drives the pass.
//
// An arrival dearer than the cheapest at its position by more than its R0
// could ever win back (MostAnR0CanGain) is dropped: that prunes nothing the
// best parse needs, and most of the work on repetitive data. What the slot
// limit drops may be needed, most of all on large inputs with their fewer
// slots.
//
// Long matches (kNiceLength or more) are taken whole: past the first few
// positions they cover, those positions are not expanded, which keeps runs
// linear. Input is parsed in segments of kSegmentSize positions to bound
// memory; matches still reach back across segments.
#include <algorithm>
#include <array>
#include <cassert>

#include "apack/items.h"
#include "apack/large_buffer.h"
#include "apack/match_finder.h"
#include "apack/parse_arrivals.h"
#include "apack/parse_gaps.h"

namespace apack {
namespace {

using parse::Arrival;
using parse::Cheapest;
using parse::kChainGap;
using parse::kNiceLength;
using parse::kTreeOtherOffsets;
using parse::kUnreached;

// Arrivals kept per position: more find a little more and cost time
// (measured on the benchmark blocks), so inputs up to kSmallInput bytes (a
// bank, a CHR block) keep more.
constexpr int kLargeInputSlots = 16;
constexpr int kSmallInputSlots = 24;
constexpr std::size_t kSmallInput = std::size_t{1} << 17;
// Tree nodes a match search visits (steps along an earlier run of one byte
// aside). It bounds the time on data whose trees grow deep; on the benchmark
// blocks a search ends before it.
constexpr int kMaxSearchDepth = 128;
// Lengths up to this are each tried; of a longer match only its full length
// (from there on, a gamma length grows by 2 bits per doubling: a shorter cut
// of it seldom pays).
constexpr std::uint32_t kEnumeratedLength = 32;
// Nearest positions with the same first two bytes, tried for the R0 they
// leave (the tree search skips 2-byte matches).
constexpr std::size_t kNearbyOffsets = 6;
// A nearby offset that matches this far is tried no more: the tree search
// gives every length of 3 or more with its nearest offset already, and on
// runs every nearby offset matches far, which cost time for nothing.
constexpr std::uint32_t kNearbyMaxLength = 256;
// Matches of kNiceLength or more tried at their full length: a repeated
// bank is seldom the latest copy but one of the last few.
constexpr std::size_t kLongerOffsets = 8;
// Positions right after the start of a long match still expanded: a better
// long match may start a byte or two later.
constexpr std::size_t kExpandedAfterLong = 4;
// And the positions just before its end: a match that starts there and runs
// on past it (the end of a run of fill and the code after it, as found
// elsewhere) often beats ending the long match there.
constexpr std::size_t kExpandedBeforeEnd = 64;
// Positions parsed at once: the arrivals of a segment take kSlotCount * 16
// bytes per position (24 MiB with the small inputs' slots); matches still
// reach back across segments, but none crosses into the next.
constexpr std::size_t kSegmentSize = std::size_t{1} << 16;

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

template <int kSlotCount>
class OptimalParser {
  static_assert(kSlotCount <= 32, "a slot's bit in a 32-bit mask");

 public:
  explicit OptimalParser(std::span<const std::uint8_t> data)
      : data_(data),
        finder_(data, kNiceLength, kMaxSearchDepth, kTreeOtherOffsets),
        matches_(kMaxSearchDepth + kNiceLength + kLongerOffsets + kNearbyOffsets),
        one_byte_(data),
        gaps_(data, one_byte_) {}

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
  Arrival* SlotsAt(std::size_t pos) { return &arrivals_[(pos - segment_start_) * kSlotCount]; }
  // How many of the slots at `pos` hold an arrival (they come first).
  std::uint8_t& CountAt(std::size_t pos) { return counts_[pos - segment_start_]; }

  // Keeps `offer` at `pos` if it is among the kSlotCount cheapest there and
  // no arrival with the same state is as cheap.
  // A match of kNiceLength or more: where it ends, and its offset.
  struct LongMatch {
    std::size_t end = 0;
    std::uint32_t offset = 0;
  };

  void Offer(std::size_t pos, const Arrival& offer) {
    Arrival* const slots = SlotsAt(pos);
    std::uint8_t& count = CountAt(pos);
    if (count == kSlotCount && offer.cost > slots[kSlotCount - 1].cost) return;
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
      if (count < kSlotCount) {
        ++count;
      } else {
        drop = kSlotCount - 1;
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
  void ExpandPosition(std::size_t pos, std::size_t end, std::size_t tree_count,
                      std::size_t match_count, LongMatch& longest);
  void FinishLongMatch(std::size_t pos, const LongMatch& longest);
  void CarryByOneByte(std::size_t pos, int single_back, std::uint32_t hopeless);

  std::span<const std::uint8_t> data_;
  MatchFinder finder_;
  std::vector<Match> matches_;
  LargeBuffer<Arrival> arrivals_;  // kSlotCount per position of the segment
  std::vector<std::uint8_t> counts_;  // per position of the segment
  std::size_t segment_start_ = 0;
  parse::OneByteItems one_byte_;
  parse::GapOffers gaps_;
  std::vector<Arrival> gap_offers_;  // GapOffers' offers at one position
  // CarryByOneByte's arrivals before they merge (a member: constructing
  // kSlotCount arrivals at every position would cost more than the merge).
  std::array<Arrival, static_cast<std::size_t>(kSlotCount)> carried_scratch_;
};

template <int kSlotCount>
void OptimalParser<kSlotCount>::ExpandPosition(std::size_t pos, std::size_t end, std::size_t tree_count,
                                               std::size_t match_count, LongMatch& longest) {
  const Arrival* const slots = SlotsAt(pos);
  const std::uint8_t* const here = data_.data() + pos;
  const auto remaining = static_cast<std::uint32_t>(end - pos);
  const std::uint32_t probe_limit = std::min(remaining, kNiceLength);

  auto offer_match = [&](std::uint32_t cost, std::uint32_t offset, std::uint32_t length,
                         ItemKind kind, int from_slot) {
    Arrival arrival;
    arrival.cost = cost;
    arrival.r0 = offset;
    arrival.length = length;
    arrival.kind = kind;
    arrival.from_slot = static_cast<std::uint8_t>(from_slot);
    Offer(pos + length, arrival);
  };
  // Lengths [first, last] of one offset: each up to kEnumeratedLength, then only the last.
  auto for_lengths = [](std::uint32_t first, std::uint32_t last, auto&& offer) {
    const std::uint32_t enumerated_end = std::min(last, kEnumeratedLength);
    for (std::uint32_t length = first; length <= enumerated_end; ++length) offer(length);
    if (last > enumerated_end && last >= first) offer(last);
  };

  const int single_back = one_byte_.single_back[pos];

  std::uint32_t best_cost[2] = {kUnreached, kUnreached};  // cheapest arrival per LWM
  int best_slot[2] = {0, 0};
  const int slot_count = CountAt(pos);
  // Bit s set for each arrival dearer than its R0 could ever win back: it
  // goes no further (CarryByOneByte drops it too).
  std::uint32_t hopeless = 0;
  for (int s = 0; s < slot_count; ++s) {
    const Arrival& source = slots[s];
    const bool lwm = source.last_was_match();
    if (source.cost < best_cost[lwm]) {
      best_cost[lwm] = source.cost;
      best_slot[lwm] = s;
    }
    if (source.cost > slots[0].cost + MostAnR0CanGain(source.r0)) {
      hopeless |= 1u << s;
      continue;
    }

    // A repeat match (only after a literal or single byte).
    if (source.r0 == 0 || lwm || remaining < 2) continue;
    std::uint32_t length = ExtendMatch(here, here - source.r0, 0, probe_limit);
    if (length == kNiceLength) length = ExtendMatch(here, here - source.r0, length, remaining);
    if (length < 2) continue;
    for_lengths(2, length, [&](std::uint32_t repeat_length) {
      offer_match(source.cost + RepeatBits(repeat_length), source.r0, repeat_length, ItemKind::kRepeat, s);
    });
    if (length >= kNiceLength && pos + length > longest.end) longest = {pos + length, source.r0};
  }

  gaps_.SetCheapest(pos, {{best_cost[0], best_cost[1]}, {best_slot[0], best_slot[1]}});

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
    if (!record && k < tree_count && k >= kTreeOtherOffsets && matches_[k].length < kNiceLength) continue;
    const std::uint32_t first_length = record ? previous_length + 1 : length;
    if (offset > format::kShortMaxOffset && length < format::NormalMinLength(offset)) {
      if (record) previous_length = length;
      continue;  // too short for any item at this offset
    }

    if (offset <= format::kShortMaxOffset) {
      const std::uint32_t short_end = std::min(length, format::kShortMaxLength);
      for (std::uint32_t short_length = std::max(first_length, format::kShortMinLength);
           short_length <= short_end; ++short_length) {
        offer_match(any_cost + kShortBits, offset, short_length, ItemKind::kShort, any_slot);
      }
    }
    // The cheaper of the two LWM starts for this offset.
    const std::uint32_t after_literal =
        best_cost[0] == kUnreached ? kUnreached : best_cost[0] + OffsetBits(offset, false);
    const std::uint32_t after_match =
        best_cost[1] == kUnreached ? kUnreached : best_cost[1] + OffsetBits(offset, true);
    const std::uint32_t base = std::min(after_literal, after_match);
    const int normal_from_slot = after_literal <= after_match ? best_slot[0] : best_slot[1];
    for_lengths(std::max(first_length, format::NormalMinLength(offset)), length,
                [&](std::uint32_t normal_length) {
                  offer_match(base + format::GammaBits(normal_length - format::NormalLengthBias(offset)),
                              offset, normal_length, ItemKind::kNormal, normal_from_slot);
                });
    if (length >= kNiceLength && pos + length > longest.end) longest = {pos + length, offset};
    if (record) previous_length = length;
  }

  CarryByOneByte(pos, single_back, hopeless);
}

// At `pos`, inside the long match `longest` and not expanded: the rest of
// that match from the arrivals here, as a repeat where one has its offset
// for R0 and LWM 0, else as a normal match from the cheapest with each LWM.
// Another item or two before a long match often pays for its start a few
// bytes later.
template <int kSlotCount>
void OptimalParser<kSlotCount>::FinishLongMatch(std::size_t pos, const LongMatch& longest) {
  const auto length = static_cast<std::uint32_t>(longest.end - pos);
  if (length < format::NormalMinLength(longest.offset)) return;
  const Arrival* const slots = SlotsAt(pos);
  const std::uint32_t length_bits = format::GammaBits(length - format::NormalLengthBias(longest.offset));
  Arrival best;
  for (int s = 0; s < CountAt(pos); ++s) {
    const bool lwm = slots[s].last_was_match();
    const std::uint32_t cost = slots[s].cost + (!lwm && slots[s].r0 == longest.offset
                                                    ? RepeatBits(length)
                                                    : OffsetBits(longest.offset, lwm) + length_bits);
    if (cost < best.cost) {
      best.cost = cost;
      best.kind = !lwm && slots[s].r0 == longest.offset ? ItemKind::kRepeat : ItemKind::kNormal;
      best.from_slot = static_cast<std::uint8_t>(s);
    }
  }
  best.r0 = longest.offset;
  best.length = length;
  Offer(longest.end, best);
}

// Extends every arrival at `pos` by a literal, or by the single-byte item
// when `single_back` >= 0, into pos + 1. Everything else that reaches pos + 1
// is a match (LWM 1) and is in place by now, while these all have LWM 0, so
// the two sorted lists merge without comparing states across them; within
// ours, two arrivals with the same R0 become one state, the cheaper kept.
// The arrivals whose bit is set in `hopeless` are left behind.
template <int kSlotCount>
void OptimalParser<kSlotCount>::CarryByOneByte(std::size_t pos, int single_back, std::uint32_t hopeless) {
  const Arrival* const slots = SlotsAt(pos);
  Arrival* const target = SlotsAt(pos + 1);
  const int target_count = CountAt(pos + 1);
  // When nothing else reached pos + 1, the carried arrivals go straight there.
  Arrival* const carried = target_count == 0 ? target : carried_scratch_.data();

  const std::uint32_t bits = single_back >= 0 ? kSingleBits : kLiteralBits;
  int carried_count = 0;
  std::uint64_t r0_seen[4] = {};  // one bit per hash of the R0 values so far
  const int slot_count = CountAt(pos);
  for (int s = 0; s < slot_count; ++s) {
    if (hopeless >> s & 1) continue;
    const std::uint32_t r0_hash = (slots[s].r0 * 0x9E3779B1u) >> 24;
    const std::uint64_t r0_bit = std::uint64_t{1} << (r0_hash & 63);
    std::uint64_t& r0_word = r0_seen[r0_hash >> 6];
    if (r0_word & r0_bit) {
      bool seen = false;
      for (int t = 0; t < s && !seen; ++t) seen = slots[t].r0 == slots[s].r0;
      if (seen) continue;
    }
    r0_word |= r0_bit;
    Arrival& next = carried[carried_count++];
    next.cost = slots[s].cost + bits;
    next.r0 = slots[s].r0;
    next.length = 1;
    next.kind = single_back >= 0 ? ItemKind::kSingle : ItemKind::kLiteral;
    next.from_slot = static_cast<std::uint8_t>(s);
    next.single_back = static_cast<std::uint8_t>(single_back >= 0 ? single_back : 0);
    next.gap = 0;
  }
  CountAt(pos + 1) = static_cast<std::uint8_t>(std::min(kSlotCount, target_count + carried_count));
  if (target_count == 0 || carried_count == 0) return;

  // Merge from the back, in place: the dearest beyond kSlotCount fall off,
  // and at equal cost the arrivals already there stay first.
  int from_target = target_count - 1;
  int from_carried = carried_count - 1;
  auto target_is_dearer = [&] {
    return from_target >= 0 && target[from_target].cost > carried[from_carried].cost;
  };
  for (int out = target_count + carried_count - 1; from_carried >= 0; --out) {
    const bool take_target = target_is_dearer();
    if (out >= kSlotCount) {
      (take_target ? from_target : from_carried) -= 1;
      continue;
    }
    target[out] = take_target ? target[from_target--] : carried[from_carried--];
  }
}

template <int kSlotCount>
Arrival OptimalParser<kSlotCount>::ParseSegment(std::size_t start, std::size_t end, const Arrival& entry,
                                                std::vector<Item>& items) {
  segment_start_ = start;
  arrivals_.Reserve((end - start + 1) * kSlotCount);
  counts_.assign(end - start + 1, 0);
  gaps_.StartSegment(start, end);
  Arrival first = entry;
  first.cost = 0;
  first.length = 0;
  SlotsAt(start)[0] = first;
  CountAt(start) = 1;

  // After a long match only its first few and its last few positions go on;
  // the positions between are only added to the indexes, and what reached
  // them may only finish the long match.
  std::size_t covered_from = 0;
  LongMatch covered;
  for (std::size_t pos = start; pos < end; ++pos) {
    std::size_t tree_count = finder_.FindAndInsert(pos, matches_.data());
    // Positions inside a long match, and any nothing reached, go no further.
    if ((pos >= covered_from && pos + kExpandedBeforeEnd < covered.end) || CountAt(pos) == 0) {
      if (CountAt(pos) != 0) FinishLongMatch(pos, covered);
      gaps_.Insert(pos);
      continue;
    }
    // The search stops at the first match of kNiceLength; farther ones may
    // run on much further (a bank that repeats an older one, not the last).
    if (tree_count > 0 && matches_[tree_count - 1].length == kNiceLength) {
      tree_count += finder_.FindLonger(pos, matches_.data() + tree_count - 1, kLongerOffsets) - 1;
    }
    const std::size_t match_count =
        tree_count + finder_.FindNearby(pos, matches_.data() + tree_count, kNearbyOffsets);
    gap_offers_.clear();
    // Offer(pos, ...) drops any arrival dearer than this for its R0 (its
    // first two tests), and more once the gap offers are in: those are not made.
    const int count = CountAt(pos);
    const std::uint32_t dearest_kept = count == kSlotCount ? SlotsAt(pos)[kSlotCount - 1].cost : kUnreached;
    const std::uint32_t cheapest = count > 0 ? SlotsAt(pos)[0].cost : kUnreached;
    const auto limit = [dearest_kept, cheapest](std::uint32_t r0) {
      return cheapest == kUnreached ? dearest_kept : std::min(dearest_kept, cheapest + MostAnR0CanGain(r0));
    };
    gaps_.Collect(pos, std::span<const Match>(matches_.data(), match_count), tree_count, parse::OfferLimit(limit),
                  gap_offers_);
    for (const Arrival& offer : gap_offers_) Offer(pos, offer);
    gaps_.Insert(pos);
    LongMatch longest;
    ExpandPosition(pos, end, tree_count, match_count, longest);
    if (longest.end > covered.end) {
      if (covered.end <= pos) covered_from = pos + 1 + kExpandedAfterLong;
      covered = longest;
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
      gaps_.AppendChainItems(pos, arrival, items);
      pos -= arrival.length;
      slot = arrival.from_slot;
      continue;
    }
    // The one-byte items after a match that crossed a gap, last first.
    for (std::size_t at = pos - 1; at >= pos - arrival.gap; --at) items.push_back(one_byte_.ItemAt(at));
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
  return OptimalParser<kLargeInputSlots>(data).Run();
}

}  // namespace apack
