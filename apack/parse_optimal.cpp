// The optimal parse: a forward pass that finds, for every position, the
// cheapest ways (in bits) to have written everything before it, then a walk
// back from the end along the cheapest one.
//
// Words used in the parser:
// - R0: the offset of the last match, the one a repeat match copies from.
// - LWM ("last was match"): whether the item before was a match; a repeat
//   needs LWM 0, and the offset's high part costs one step less with LWM 1.
// - arrival: one way to have written everything before a position, as its
//   last item, the bits since the segment's start and the state (R0, LWM)
//   it leaves; it names the arrival it extends at its item's start.
// - slot: one of the kSlotCount places per position that hold its arrivals,
//   cheapest first, no two with one state; an arrival's from_slot is the
//   slot of the one it extends.
// - offer: an arrival proposed at a later position (Offer), kept there if it
//   is among the cheapest and cheaper than any with its state.
// - expand: to make every offer from the arrivals at a position.
// - gap: one-byte items (literals and single bytes) between a match and a
//   later repeat at its offset; parse_gaps.cpp offers matches across them.
// - segment: the stretch of positions parsed at once (kSegmentSize).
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
// A repeat never follows a one-byte item over a byte its offset copies when
// the state before that item has the same R0 (RepeatIsDominated): the match
// before it, or the arrival before it when that one has LWM 0, can copy the
// byte too and go on as far, for fewer bits. So those arrivals offer no
// repeats; in repetitive data most arrivals with LWM 0 are such.
//
// An arrival dearer than the cheapest at its position by more than its R0
// could ever win back (MostAnR0CanGain) is dropped: that prunes nothing the
// best parse needs, and most of the work on repetitive data. From offset
// 1280 to 32000 an R0 wins back more through each repeat of 2 bytes (no
// normal match can stand in for it) between bytes that differ there:
// MostGainFrom counts those that start within kGainHorizon bytes, so an
// arrival that needs later ones, across a longer stretch of one-byte items,
// is dropped too. What the slot limit drops may be needed, most of all on
// large inputs with their fewer slots.
//
// Long matches (kNiceLength or more) are taken whole: past the first few
// positions they cover, those positions are not expanded, which keeps runs
// linear. Input is parsed in segments of kSegmentSize positions to bound
// memory; matches still reach back across segments, and the items of a
// segment run on into the next (see kSegmentOverlap).
#include <algorithm>
#include <array>
#include <bit>
#include <cassert>
#include <cstring>
#include <stdexcept>
#include <string>

#include "apack/hash.h"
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
// and the longest of each gamma size below it (from there on, a gamma length
// grows by 2 bits per doubling: another cut of it seldom pays).
constexpr std::uint32_t kEnumeratedLength = 32;
// The first gamma number past them that is the longest of its size (2^k - 1).
constexpr std::uint32_t kLongestOfFirstGammaSize = 63;
// Nearest positions with the same first two bytes, tried for the R0 they
// leave (the tree search skips 2-byte matches).
constexpr std::size_t kNearbyOffsets = 6;
// A nearby offset that matches this far is tried no more: the tree search
// gives every length of 3 or more with its nearest offset already, and on
// runs every nearby offset matches far, which cost time for nothing. (The
// finder counts their lengths only this far: cut to what is left of the
// parse, a shorter one is the same either way.)
constexpr std::uint32_t kNearbyMaxLength = 256;
// Older copies (MatchFinder::FindCopies) tried at their full length, for the
// R0 they leave: where a bank repeats with edits, the copy that goes on past
// the next edit is seldom the nearest. Shorter ones seldom pay, except
// where the longest match ends at an edit of a byte or two: in fill with
// code scattered through it, a stretch copied with an edit every few bytes
// is best sent as one offset's repeats between the edits, and the copy that
// runs on furthest that way is an old one that the tree never passes and
// no gap offer reaches (on the benchmark's fill-17 these repeats were 46
// bytes). Short copies everywhere found a few bytes more in ROM blocks for
// 5-15% more time.
// Only in inputs over kCopiesFrom bytes: a block of 8 or 16 KB holds too
// few copies to pay (on the benchmark's 8 KB tiles they cost 25-35% more
// time for 4 bytes in 48 blocks, on a 16 KB bank of code 10% for nothing),
// while whole CHR and PRG blocks do. The first four links: eight wrote 2 bytes
// more over the benchmark's blocks and took 9-10% longer on its 128 KB ones.
constexpr std::size_t kCopyOffsets = 4;
constexpr std::uint32_t kCopyMinLength = 32;
constexpr std::uint32_t kEditedCopyMinLength = 6;
constexpr std::size_t kCopiesFrom = std::size_t{1} << 14;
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
// bytes per position (25.5 MiB with the small inputs' slots and the overlap);
// matches still reach back across segments.
constexpr std::size_t kSegmentSize = std::size_t{1} << 16;
// A segment is parsed this many positions past its end, and of the parse
// walked back from there only the items up to the first one that ends at or
// after the segment's end are kept; the next segment starts where that item
// ends, from the state it leaves. So a long match may cross a segment's end,
// and the items before it are chosen as the data after it asks. (A segment
// cut at a fixed position paid 26-39 bits there on the benchmark's blocks.)
constexpr std::size_t kSegmentOverlap = std::size_t{1} << 12;
// The match finder's answers for the overlap's positions are kept for the
// next segment, which parses them again (each position is added to the
// finder once): at most this many matches, 64 per position on average, about
// 2 MiB (the benchmark's blocks and runs, periods and Fibonacci words keep
// 2-26 per position). Beyond it the next segment sees no tree matches there.
constexpr std::size_t kReplayedMatches = kSegmentOverlap * 64;

// The most an arrival with this R0 can still gain, over the whole rest of the
// parse, on the cheapest arrival at the same position: that one can copy
// every later item, except that the first repeat at this R0 becomes a normal
// match at this offset (at most OffsetBits - 4 bits dearer; a short match is
// 5 dearer) and the first item may pay up to 2 bits for the other LWM. An
// arrival dearer than the cheapest by more can be dropped without loss.
// That holds while every repeat at R0 has a match to stand in for it. From
// kMiddleOffset on, a repeat of 2 bytes has none (nor one of 3 from
// kFarOffset on); below kFarOffset this is the gain without such repeats
// (FarR0Gain), and MostGainFrom adds theirs. From kFarOffset on there is no
// bound, and only the slot limit drops such an arrival.
constexpr std::uint32_t kUnboundedGain = std::uint32_t{1} << 30;
// The copy by the cheapest arrival C of what an arrival A with R0 = r0 (from
// kMiddleOffset to kFarOffset) writes, until the first item that sets R0 or
// that C cannot copy in kind: before it A writes only one-byte items (C the
// same) and repeats at r0. For a repeat of 3 or more C writes a normal match
// at r0 (at most OffsetBits(r0, false) - 4 dearer, and both are in one state
// from then on); for one that sets R0, the same item (up to 2 bits dearer
// for the other LWM, and again one state). A repeat of 2 at q:
// - where the byte before it equals the one r0 before it too (and A wrote it
//   as a one-byte item, as it must before a repeat unless q is where A
//   stands), C writes that byte and the pair as a normal match of 3: at most
//   OffsetBits(r0, false) + 2 bits for A's 13 or more, and one state after;
// - where the byte after it does, and A writes it as a one-byte item, C
//   writes the pair and it as a normal match of 3, as dear as the last; from
//   then on both have R0 = r0 and differ in LWM only: A's next item is as
//   dear for C, or a repeat that C writes as a normal match (OffsetBits(r0,
//   true) - 4 dearer) or as two one-byte items (12 bits dearer at most) and
//   then the next item for up to 2 bits more;
// - where A's next item sets R0: the pair as two one-byte items (12 bits
//   dearer at most) and that item for 2 bits more;
// - else (an uncoded repeat: the two bytes around the pair differ from the
//   ones r0 before them) the pair as two one-byte items, their bits less the
//   repeat's; C goes on copying.
// So A gains at most the dearest of these ways to end the copy, plus what its
// uncoded repeats gain.
constexpr std::uint32_t FarR0Gain(std::uint32_t r0) {
  constexpr std::uint32_t kPairBits = 2 * kLiteralBits - RepeatBits(2);  // 12
  const std::uint32_t normal3 = OffsetBits(r0, false) + format::GammaBits(3 - 1);
  const std::uint32_t least_for_three = RepeatBits(2) + kSingleBits;  // A's repeat of 2 and a one-byte item
  const std::uint32_t three = normal3 > least_for_three ? normal3 - least_for_three : 0;
  const std::uint32_t lwm_only = std::max(OffsetBits(r0, true) - 4, kPairBits + 2);
  return std::max({std::uint32_t{2}, OffsetBits(r0, false) - 4, kPairBits + 2, three + lwm_only});
}
constexpr std::uint32_t MostAnR0CanGainByFormula(std::uint32_t r0) {
  if (r0 >= format::kFarOffset) return kUnboundedGain;
  if (r0 >= format::kMiddleOffset) return FarR0Gain(r0);
  return r0 == 0 ? 2
                 : OffsetBits(r0, false) - RepeatBits(format::kRepeatMinLength) +
                       format::GammaBits(format::kGammaMin) + 2;
}
// The same from a table by the offset's high part (r0 >> 8), which is all
// the formula reads of it below kFarOffset (OffsetBits reads no more); the
// parse asks it for every arrival at every position it expands.
static_assert(format::kFarOffset % 256 == 0 && format::kMiddleOffset % 256 == 0);
constexpr auto kGainByHighPart = [] {
  std::array<std::uint8_t, format::kFarOffset / 256> gains{};
  for (std::uint32_t high = 0; high < gains.size(); ++high) {
    gains[high] = static_cast<std::uint8_t>(MostAnR0CanGainByFormula(std::max(high << 8, std::uint32_t{1})));
  }
  return gains;
}();
constexpr std::uint32_t MostAnR0CanGain(std::uint32_t r0) {
  if (r0 >= format::kFarOffset) return kUnboundedGain;
  return r0 == 0 ? 2 : kGainByHighPart[r0 >> 8];
}
static_assert([] {
  // Every offset below kMiddleOffset, then each high part's first, second
  // and last (compilers bound the steps of a constant expression).
  for (std::uint32_t r0 = 0; r0 <= format::kMiddleOffset; ++r0) {
    if (MostAnR0CanGain(r0) != MostAnR0CanGainByFormula(r0)) return false;
  }
  for (std::uint32_t high = format::kMiddleOffset >> 8; high <= format::kFarOffset >> 8; ++high) {
    for (const std::uint32_t r0 : {high << 8, (high << 8) + 1, (high << 8) + 255}) {
      if (MostAnR0CanGain(r0) != MostAnR0CanGainByFormula(r0)) return false;
    }
  }
  return true;
}());
// MostGainFrom counts the repeats of 2 bytes that start this many bytes from
// an arrival's position: enough for every stream of the benchmark's blocks
// (a horizon of 16 wrote the same streams; counting them up to the parse's
// end kept so many arrivals that the parse took longer than with no bound
// from 1280 on), and the pairs of the bytes it reads fit in one 64-bit mask.
constexpr std::size_t kGainHorizon = 32;

// A repeat match without its length: the item bits and the marker.
constexpr std::uint32_t kRepeatMarkerBits = RepeatBits(format::kRepeatMinLength) - format::GammaBits(format::kRepeatMinLength);
static_assert(RepeatBits(1000) == kRepeatMarkerBits + format::GammaBits(1000));

// format::GammaBits, from a table for the lengths that are each offered
// and the high parts of offsets up to 16 KiB.
constexpr auto kSmallGammaBits = [] {
  std::array<std::uint8_t, 2 * kEnumeratedLength> bits{};
  for (std::uint32_t value = 2; value < bits.size(); ++value) {
    bits[value] = static_cast<std::uint8_t>(format::GammaBits(value));
  }
  return bits;
}();
constexpr std::uint32_t TableGammaBits(std::uint32_t value) {
  return value < kSmallGammaBits.size() ? kSmallGammaBits[value] : format::GammaBits(value);
}
// OffsetBits, its gamma number from the table.
constexpr std::uint32_t TableOffsetBits(std::uint32_t offset, bool last_was_match) {
  return OffsetBits(0, last_was_match) - format::GammaBits(format::OffsetHighBias(last_was_match)) +
         TableGammaBits((offset >> 8) + format::OffsetHighBias(last_was_match));
}
static_assert([] {
  for (std::uint32_t offset = 1; offset < (std::uint32_t{1} << 24); offset += offset / 7 + 1) {
    if (TableOffsetBits(offset, false) != OffsetBits(offset, false)) return false;
    if (TableOffsetBits(offset, true) != OffsetBits(offset, true)) return false;
  }
  return true;
}());

template <int kSlotCount>
class OptimalParser {
  static_assert(kSlotCount <= 32, "a slot's bit in a 32-bit mask");

 public:
  explicit OptimalParser(std::span<const std::uint8_t> data, bool check_slots = false)
      : check_slots_(check_slots),
        data_(data),
        finder_(data, kNiceLength, kMaxSearchDepth, kTreeOtherOffsets),
        matches_(kMaxSearchDepth + kNiceLength + kLongerOffsets + kNearbyOffsets + kCopyOffsets),
        one_byte_(data),
        gaps_(data, one_byte_) {}

  std::vector<Item> Run() {
    std::vector<Item> items;
    finder_.FindAndInsert(0, matches_.data());  // the leading literal
    indexed_end_ = 1;
    SegmentEnd segment;  // no R0, LWM 0
    segment.next_start = 1;
    while (segment.next_start < data_.size()) {
      const std::size_t start = segment.next_start;
      std::size_t end = std::min(data_.size(), start + kSegmentSize);
      // The last segment has no overlap, and takes a short rest whole.
      std::size_t parse_end = end + kSegmentOverlap;
      if (parse_end >= data_.size()) end = parse_end = data_.size();
      segment = ParseSegment(start, end, parse_end, segment.state, items);
      assert(segment.next_start >= end && segment.next_start <= parse_end);
    }
    return items;
  }

 private:
  Arrival* SlotsAt(std::size_t pos) { return &arrivals_[(pos - segment_start_) * kSlotCount]; }
  // How many of the slots at `pos` hold an arrival (they come first).
  std::uint8_t& CountAt(std::size_t pos) { return counts_[pos - segment_start_]; }

  // A match of kNiceLength or more: where it ends, and its offset.
  struct LongMatch {
    std::size_t end = 0;
    std::uint32_t offset = 0;
  };

  // Keeps `offer` at `pos` if it is among the kSlotCount cheapest there and
  // no arrival with the same state is as cheap.
  void Offer(std::size_t pos, const Arrival& offer) {
    Arrival* const slots = SlotsAt(pos);
    std::uint8_t& count = CountAt(pos);
    if (MayKeep(pos, slots, count, offer.cost, offer.r0, MostAnR0CanGain(offer.r0))) Place(slots, count, offer);
  }

  // Offer's first checks at `pos`, with MostAnR0CanGain(r0) as `gain`: false
  // when the slots are full of cheaper arrivals or the cheapest is cheaper by
  // more than the offer's R0 can win back.
  bool MayKeep(std::size_t pos, const Arrival* slots, int count, std::uint32_t cost, std::uint32_t r0,
               std::uint32_t gain) {
    if (count == kSlotCount && cost > slots[kSlotCount - 1].cost) return false;
    return count == 0 || cost <= slots[0].cost + gain || MayWinBack(pos, r0, cost - slots[0].cost);
  }
  // Whether an arrival at `pos` with R0 `r0`, dearer by `excess` than the
  // cheapest there and by more than MostAnR0CanGain, can still win it back.
  bool MayWinBack(std::size_t pos, std::uint32_t r0, std::uint32_t excess) {
    return r0 >= format::kMiddleOffset && r0 < format::kFarOffset && MostGainFrom(pos, r0) >= excess;
  }
  // The most an arrival at `pos` with R0 `r0` can still gain on the cheapest
  // there: MostAnR0CanGain, and from kMiddleOffset to kFarOffset what its
  // uncoded repeats that start within kGainHorizon bytes add (see FarR0Gain).
  std::uint32_t MostGainFrom(std::size_t pos, std::uint32_t r0);

  // The rest of Offer, once MayKeep has let `offer` through.
  static void Place(Arrival* slots, std::uint8_t& count, const Arrival& offer) {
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

  // Offers the match item of lengths [first, last] of one offset, each up to
  // kEnumeratedLength, then only the longest of each gamma size (a length
  // whose gamma number is 2^k - 1) and the last: from there on a gamma length
  // grows by 2 bits per doubling, so a shorter cut pays only where it saves
  // those 2 bits (a match cut from 69 bytes to 65 at an offset below 128
  // sends 63, not 67, in 10 bits, not 12). Each comes from slot `from_slot` at `pos`, for
  // `base` plus the gamma number of length - `bias`. Its state is the same
  // at every length, so Offer's first checks need its R0's gain only once.
  [[gnu::always_inline]] void OfferLengths(std::size_t pos, std::uint32_t first, std::uint32_t last,
                                           std::uint32_t r0, ItemKind kind, int from_slot, std::uint32_t base,
                                           std::uint32_t bias) {
    const std::uint32_t gain = MostAnR0CanGain(r0);
    // The table from `pos` on, once: the compiler cannot keep its pointers
    // across the stores of the offers.
    Arrival* const slots_from = SlotsAt(pos);
    std::uint8_t* const counts_from = &CountAt(pos);
    auto offer = [&](std::uint32_t length) __attribute__((always_inline)) {
      const std::uint32_t cost = base + TableGammaBits(length - bias);
      Arrival* const slots = slots_from + std::size_t{length} * kSlotCount;
      std::uint8_t& count = counts_from[length];
      if (!MayKeep(pos + length, slots, count, cost, r0, gain)) return;
      Arrival arrival;
      arrival.cost = cost;
      arrival.r0 = r0;
      arrival.length = length;
      arrival.kind = kind;
      arrival.from_slot = static_cast<std::uint8_t>(from_slot);
      Place(slots, count, arrival);
    };
    const std::uint32_t enumerated_end = std::min(last, kEnumeratedLength);
    for (std::uint32_t length = first; length <= enumerated_end; ++length) offer(length);
    if (last <= kEnumeratedLength || last < first) return;
    static_assert(kLongestOfFirstGammaSize > kEnumeratedLength);
    for (std::uint32_t value = kLongestOfFirstGammaSize; value + bias < last; value = 2 * value + 1) {
      if (value + bias >= first) offer(value + bias);
    }
    offer(last);
  }

  // Where the next segment starts, and the decoder state there.
  struct SegmentEnd {
    std::size_t next_start = 0;
    Arrival state;
  };
  // Parses [start, parse_end) from the decoder state `entry` and appends to
  // `items` those up to the first one that ends at or after `end`.
  SegmentEnd ParseSegment(std::size_t start, std::size_t end, std::size_t parse_end, const Arrival& entry,
                          std::vector<Item>& items);
  void StartSegment(std::size_t start, std::size_t parse_end, const Arrival& entry);
  void ForwardPass(std::size_t start, std::size_t end, std::size_t parse_end);
  void WalkBack(std::size_t start, std::size_t parse_end, std::vector<Item>& items);
  SegmentEnd KeepUpTo(std::size_t start, std::size_t end, const Arrival& entry, std::size_t first_item,
                      std::vector<Item>& items);
  // The match finder's answer for `pos` in matches_: found now, or, for a
  // position an earlier segment's overlap already added, as it was found
  // then. Keeps the answers for positions from `keep_from` on.
  std::size_t FindMatches(std::size_t pos, std::size_t keep_from);
  // The matches at a position in matches_: the tree search's first, then
  // the nearby offsets from tree_count, then the older copies from nearby_end.
  struct FoundMatches {
    std::size_t tree_count = 0;
    std::size_t nearby_end = 0;
    std::size_t match_count = 0;
  };
  FoundMatches FindMoreMatches(std::size_t pos, std::size_t tree_count, bool longer);
  void OfferAcrossGaps(std::size_t pos, const FoundMatches& found);
  void ExpandPosition(std::size_t pos, std::size_t end, const FoundMatches& found, LongMatch& longest);
  // The cheapest arrival with each LWM at a position, and bit s set for each
  // arrival dearer than its R0 could ever win back: it goes no further
  // (CarryByOneByte drops it too).
  struct Repeated {
    Cheapest cheapest;
    std::uint32_t hopeless = 0;
  };
  Repeated OfferRepeats(std::size_t pos, std::size_t end, LongMatch& longest);
  void OfferFoundMatches(std::size_t pos, std::size_t end, const FoundMatches& found, const Cheapest& cheapest,
                         LongMatch& longest);
  void FinishLongMatch(std::size_t pos, const LongMatch& longest);
  void RepeatInsideLongMatch(std::size_t pos, std::size_t end);
  void CarryByOneByte(std::size_t pos, int single_back, std::uint32_t hopeless);
  void CheckSlots(std::size_t pos);
  bool RepeatIsDominated(std::size_t pos, const Arrival& source);

  // Whether ExpandPosition checks the arrivals it expands (CheckSlots).
  const bool check_slots_;
  // The end of the segment's parse: the rest of the parse, for MostGainFrom.
  std::size_t parse_end_ = 0;
  // MostGainFrom's latest answer for a position and R0, by hash (positions
  // are never 0 there: an R0 is set by a match before them).
  struct KnownGain {
    std::uint32_t pos = 0;
    std::uint32_t r0 = 0;
    std::uint32_t gain = 0;
  };
  static constexpr int kKnownGainBits = 10;
  std::array<KnownGain, std::size_t{1} << kKnownGainBits> known_gains_{};
  std::span<const std::uint8_t> data_;
  MatchFinder finder_;
  std::vector<Match> matches_;
  LargeBuffer<Arrival> arrivals_;  // kSlotCount per position of the segment
  std::vector<std::uint8_t> counts_;  // per position of the segment
  std::size_t segment_start_ = 0;
  // Positions below this are in the match finder and the gap index.
  std::size_t indexed_end_ = 0;
  // The finder's answers for positions [replayed_from_, indexed_end_):
  // those of position p are replayed_[replayed_at_[p - replayed_from_]] up
  // to the next position's.
  std::vector<Match> replayed_;
  std::vector<std::uint32_t> replayed_at_;
  std::size_t replayed_from_ = 0;
  parse::OneByteItems one_byte_;
  parse::GapOffers gaps_;
  std::vector<Arrival> gap_offers_;  // GapOffers' offers at one position
  // CarryByOneByte's arrivals before they merge (a member: constructing
  // kSlotCount arrivals at every position would cost more than the merge).
  std::array<Arrival, static_cast<std::size_t>(kSlotCount)> carried_scratch_;
  // The R0 values CarryByOneByte has carried at this position, by hash
  // (open addressing): an entry counts only with this position's stamp, so
  // nothing is cleared. Twice kSlotCount entries or more: probes stay short.
  static constexpr int kCarriedR0Bits = 6;
  static_assert(std::size_t{1} << kCarriedR0Bits >= 2 * kSlotCount);
  struct CarriedR0 {
    std::uint32_t r0 = 0;
    std::uint32_t stamp = 0;
  };
  std::array<CarriedR0, std::size_t{1} << kCarriedR0Bits> carried_r0_{};
  std::uint32_t carried_r0_stamp_ = 0;
};

// Makes every offer from the arrivals at `pos` (the matches `found`, in
// matches_, among them): repeats, matches, and the one-byte items to pos + 1.
// Notes in `longest` the longest match of kNiceLength or more offered.
template <int kSlotCount>
void OptimalParser<kSlotCount>::ExpandPosition(std::size_t pos, std::size_t end, const FoundMatches& found,
                                               LongMatch& longest) {
  if (check_slots_) CheckSlots(pos);
  const Repeated repeated = OfferRepeats(pos, end, longest);
  gaps_.SetCheapest(pos, repeated.cheapest);
  OfferFoundMatches(pos, end, found, repeated.cheapest, longest);
  CarryByOneByte(pos, one_byte_.single_back[pos], repeated.hopeless);
}

// The repeat matches at the R0 of each arrival at `pos` after a literal or
// single byte.
template <int kSlotCount>
[[gnu::always_inline]] inline typename OptimalParser<kSlotCount>::Repeated OptimalParser<kSlotCount>::OfferRepeats(
    std::size_t pos, std::size_t end, LongMatch& longest) {
  const Arrival* const slots = SlotsAt(pos);
  const std::uint8_t* const here = data_.data() + pos;
  const auto remaining = static_cast<std::uint32_t>(end - pos);
  const std::uint32_t probe_limit = std::min(remaining, kNiceLength);
  std::uint32_t best_cost[2] = {kUnreached, kUnreached};  // cheapest arrival per LWM
  int best_slot[2] = {0, 0};
  std::uint32_t hopeless = 0;
  const int slot_count = CountAt(pos);
  for (int s = 0; s < slot_count; ++s) {
    const Arrival& source = slots[s];
    const bool lwm = source.last_was_match();
    if (source.cost < best_cost[lwm]) {
      best_cost[lwm] = source.cost;
      best_slot[lwm] = s;
    }
    if (source.cost > slots[0].cost + MostAnR0CanGain(source.r0) &&
        !MayWinBack(pos, source.r0, source.cost - slots[0].cost)) {
      hopeless |= 1u << s;
      continue;
    }

    // A repeat match (only after a literal or single byte).
    if (source.r0 == 0 || lwm || remaining < format::kRepeatMinLength) continue;
    // Most R0s do not repeat here: two bytes tell (a repeat has 2 or more).
    const std::uint8_t* const copied = here - source.r0;
    if (here[0] != copied[0] || here[1] != copied[1] || RepeatIsDominated(pos, source)) continue;
    std::uint32_t length = ExtendMatch(here, copied, 2, probe_limit);
    if (length == kNiceLength) length = ExtendMatch(here, copied, length, remaining);
    OfferLengths(pos, 2, length, source.r0, ItemKind::kRepeat, s, source.cost + kRepeatMarkerBits, 0);
    if (length >= kNiceLength && pos + length > longest.end) longest = {pos + length, source.r0};
  }
  return {{{best_cost[0], best_cost[1]}, {best_slot[0], best_slot[1]}}, hopeless};
}

// The matches from the finder at `pos`. Each record length comes with its
// nearest offset and covers the lengths since the previous record; every
// other offset the search passed is tried at its full length only, for the
// R0 it leaves (a repeat after the next literal may want exactly that
// offset). A match leaves the same state whichever arrival it starts from,
// so it starts from the `cheapest` with either LWM.
template <int kSlotCount>
[[gnu::always_inline]] inline void OptimalParser<kSlotCount>::OfferFoundMatches(std::size_t pos, std::size_t end,
                                                                                const FoundMatches& found,
                                                                                const Cheapest& cheapest,
                                                                                LongMatch& longest) {
  const std::uint8_t* const here = data_.data() + pos;
  const auto remaining = static_cast<std::uint32_t>(end - pos);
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
  // Copies the compiler can keep in registers while the offers write arrivals.
  const std::uint32_t best_cost[2] = {cheapest.cost[0], cheapest.cost[1]};
  const int best_slot[2] = {cheapest.slot[0], cheapest.slot[1]};
  const std::size_t tree_count = found.tree_count;
  const std::size_t nearby_end = found.nearby_end;
  const std::size_t match_count = found.match_count;
  const int any_slot = best_cost[0] <= best_cost[1] ? best_slot[0] : best_slot[1];
  const std::uint32_t any_cost = std::min(best_cost[0], best_cost[1]);
  std::uint32_t previous_length = 1;
  for (std::size_t k = 0; k < match_count; ++k) {
    const std::uint32_t offset = matches_[k].offset;
    std::uint32_t length = std::min(matches_[k].length, remaining);
    if (length < format::kMinMatchLength ||
        (k >= tree_count && k < nearby_end && length >= kNearbyMaxLength)) {
      continue;
    }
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
        best_cost[0] == kUnreached ? kUnreached : best_cost[0] + TableOffsetBits(offset, false);
    const std::uint32_t after_match =
        best_cost[1] == kUnreached ? kUnreached : best_cost[1] + TableOffsetBits(offset, true);
    const std::uint32_t base = std::min(after_literal, after_match);
    const int normal_from_slot = after_literal <= after_match ? best_slot[0] : best_slot[1];
    OfferLengths(pos, std::max(first_length, format::NormalMinLength(offset)), length, offset, ItemKind::kNormal,
                 normal_from_slot, base, format::NormalLengthBias(offset));
    if (length >= kNiceLength && pos + length > longest.end) longest = {pos + length, offset};
    if (record) previous_length = length;
  }
}

// Whether every repeat from `source` at `pos` (with LWM 0) is beaten by a
// parse that does without it: where `source` is a literal or single byte B
// over a byte that its R0 r copies too, after an arrival A with the same R0,
// "A, B, a repeat of n" (B costs 7 bits or more, the repeat 4 plus the gamma
// number of n) costs more than, and leaves the state of,
// - A then a repeat of n + 1, when A has LWM 0: that gamma number costs at
//   most 2 bits more than one of n;
// - A's match one byte and n longer, when A has LWM 1: a repeat's or normal
//   match's gamma number grows by at most that of n plus 2 bits, and a short
//   match (11 bits) becomes a normal one of 12 bits and a gamma number of at
//   most that of n plus 2 bits.
// (The arrival that starts a segment after a match has no match to lengthen.)
template <int kSlotCount>
bool OptimalParser<kSlotCount>::RepeatIsDominated(std::size_t pos, const Arrival& source) {
  if (pos == segment_start_ || source.gap != 0 || source.length != 1 ||
      (source.kind != ItemKind::kLiteral && source.kind != ItemKind::kSingle) ||
      data_[pos - 1] != data_[pos - 1 - source.r0]) {
    return false;
  }
  // Carried on, so R0 r; with LWM 1 a match at r, unless it starts the segment.
  const Arrival& before = SlotsAt(pos - 1)[source.from_slot];
  return !before.last_was_match() || before.length > 0;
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

// At `pos`, inside a long match and not expanded: from each arrival here
// that can still win, a repeat at its R0 of its full length when its LWM is 0, else one byte as a literal or
// single byte, so that a repeat can follow from pos + 1. Where a bank repeats an older one with a few edits, the
// match that the long one stands for often ends inside it, and "repeat,
// one byte, repeat" at an older copy's offset is cheaper than the long
// match at the nearest.
template <int kSlotCount>
void OptimalParser<kSlotCount>::RepeatInsideLongMatch(std::size_t pos, std::size_t end) {
  const Arrival* const slots = SlotsAt(pos);
  const int count = CountAt(pos);
  const std::uint8_t* const here = data_.data() + pos;
  const auto remaining = static_cast<std::uint32_t>(end - pos);
  const int single_back = one_byte_.single_back[pos];
  const std::uint32_t cheapest = slots[0].cost;
  for (int s = 0; s < count; ++s) {
    // The offers below land at pos + 1 and beyond, never here: `slots` stays as it is.
    const Arrival& source = slots[s];
    if (source.cost > cheapest + MostAnR0CanGain(source.r0) && !MayWinBack(pos, source.r0, source.cost - cheapest)) {
      continue;
    }
    if (source.last_was_match()) {
      Arrival next;
      next.cost = source.cost + (single_back >= 0 ? kSingleBits : kLiteralBits);
      next.r0 = source.r0;
      next.length = 1;
      next.kind = single_back >= 0 ? ItemKind::kSingle : ItemKind::kLiteral;
      next.from_slot = static_cast<std::uint8_t>(s);
      next.single_back = static_cast<std::uint8_t>(single_back >= 0 ? single_back : 0);
      Offer(pos + 1, next);
      continue;
    }
    if (source.r0 == 0 || remaining < format::kRepeatMinLength) continue;
    const std::uint8_t* const copied = here - source.r0;
    if (here[0] != copied[0] || here[1] != copied[1]) continue;
    Arrival repeat;
    repeat.length = ExtendMatch(here, copied, 2, remaining);
    repeat.cost = source.cost + RepeatBits(repeat.length);
    repeat.r0 = source.r0;
    repeat.kind = ItemKind::kRepeat;
    repeat.from_slot = static_cast<std::uint8_t>(s);
    Offer(pos + repeat.length, repeat);
  }
}

template <int kSlotCount>
std::uint32_t OptimalParser<kSlotCount>::MostGainFrom(std::size_t pos, std::uint32_t r0) {
  std::uint32_t gain = MostAnR0CanGain(r0);
  if (r0 < format::kMiddleOffset || r0 >= format::kFarOffset) return gain;
  // Offers from many starts at one offset land at one position: the answer
  // for each position and R0 is kept (by a hash, the newest).
  KnownGain& known = known_gains_[HashKeys(kKnownGainBits, r0, static_cast<std::uint32_t>(pos))];
  if (known.r0 == r0 && known.pos == pos) return known.gain;
  // What the uncoded repeats that start within kGainHorizon add (see
  // FarR0Gain): each is a pair of bytes equal to the two r0 before them
  // between two bytes that are not, and gains the pair's one-byte items less
  // the repeat. At pos itself the byte before does not count: the arrival's
  // own item ends there.
  const std::uint8_t* const data = data_.data();
  // Bit i: the byte at pos - 1 + i equals the one r0 before it, for the
  // bytes a pair that starts within the horizon reads, up to the parse's end.
  const std::size_t first = pos - 1;
  const std::size_t count = std::min(parse_end_, pos + kGainHorizon + 2) - first;
  static_assert(kGainHorizon + 3 <= 40, "five words of bits");
  std::uint64_t equal = 0;
  if (std::endian::native == std::endian::little && first + 40 <= data_.size()) {
    constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Full;
    for (std::size_t word = 0; word < 5; ++word) {
      std::uint64_t a = 0;
      std::uint64_t b = 0;
      std::memcpy(&a, data + first + 8 * word, 8);
      std::memcpy(&b, data + first + 8 * word - r0, 8);
      const std::uint64_t x = a ^ b;
      const std::uint64_t equal_bytes = ~(((x & kLow7) + kLow7) | x | kLow7) >> 7;  // 0x01 where equal
      equal |= ((equal_bytes * 0x0102040810204080ull) >> 56) << (8 * word);
    }
    equal &= (std::uint64_t{1} << count) - 1;
  } else {
    for (std::size_t i = 0; i < count; ++i) {
      equal |= static_cast<std::uint64_t>(data[first + i] == data[first + i - r0]) << i;
    }
  }
  equal &= ~std::uint64_t{1};
  constexpr std::uint64_t kStarts = ((std::uint64_t{1} << kGainHorizon) - 1) << 1;  // pos .. pos + horizon - 1
  for (std::uint64_t pairs = equal & (equal >> 1) & ~(equal >> 2) & ~(equal << 1) & kStarts;
       pairs != 0; pairs &= pairs - 1) {
    const std::size_t at = first + static_cast<std::size_t>(std::countr_zero(pairs));
    gain += one_byte_.bits_before[at + 2] - one_byte_.bits_before[at] - RepeatBits(format::kRepeatMinLength);
  }
  known = {static_cast<std::uint32_t>(pos), r0, gain};
  return gain;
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
  // An arrival dearer than a hopeless one with its R0 is hopeless too, so an
  // arrival is carried unless its R0 is among those carried so far.
  const std::uint32_t stamp = ++carried_r0_stamp_;
  const int slot_count = CountAt(pos);
  for (int s = 0; s < slot_count; ++s) {
    if (hopeless >> s & 1) continue;
    const std::uint32_t r0 = slots[s].r0;
    std::size_t at = HashKeys(kCarriedR0Bits, r0);
    while (carried_r0_[at].stamp == stamp && carried_r0_[at].r0 != r0) at = (at + 1) % carried_r0_.size();
    if (carried_r0_[at].stamp == stamp) continue;  // a cheaper arrival with this R0 is carried
    carried_r0_[at] = {r0, stamp};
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
std::size_t OptimalParser<kSlotCount>::FindMatches(std::size_t pos, std::size_t keep_from) {
  if (pos < indexed_end_) {
    // Replayed: FindNearby and FindLonger read only what the finder fixed
    // when each position was added, so they answer as they would have then.
    assert(pos >= replayed_from_);
    const std::size_t at = pos - replayed_from_;
    if (at + 1 >= replayed_at_.size()) return 0;  // past what was kept
    const std::uint32_t from = replayed_at_[at];
    const std::uint32_t to = replayed_at_[at + 1];
    std::copy(replayed_.begin() + static_cast<std::ptrdiff_t>(from), replayed_.begin() + static_cast<std::ptrdiff_t>(to),
              matches_.begin());
    return to - from;
  }
  const std::size_t count = finder_.FindAndInsert(pos, matches_.data());
  if (pos >= keep_from) {
    if (pos == keep_from) {
      // What the last segment kept lies before keep_from: all replayed by now.
      replayed_.clear();
      replayed_at_.assign(1, 0);
      replayed_from_ = pos;
    }
    if (replayed_at_.size() == pos - replayed_from_ + 1 && replayed_.size() + count <= kReplayedMatches) {
      replayed_.insert(replayed_.end(), matches_.begin(), matches_.begin() + static_cast<std::ptrdiff_t>(count));
      replayed_at_.push_back(static_cast<std::uint32_t>(replayed_.size()));
    }
  }
  return count;
}

template <int kSlotCount>
typename OptimalParser<kSlotCount>::SegmentEnd OptimalParser<kSlotCount>::ParseSegment(
    std::size_t start, std::size_t end, std::size_t parse_end, const Arrival& entry, std::vector<Item>& items) {
  StartSegment(start, parse_end, entry);
  ForwardPass(start, end, parse_end);
  const std::size_t first_item = items.size();
  WalkBack(start, parse_end, items);
  return KeepUpTo(start, end, entry, first_item, items);
}

// An empty table of arrivals for [start, parse_end], and at `start` the one
// arrival that stands for what the earlier segments wrote, with their state.
template <int kSlotCount>
void OptimalParser<kSlotCount>::StartSegment(std::size_t start, std::size_t parse_end, const Arrival& entry) {
  segment_start_ = start;
  parse_end_ = parse_end;
  known_gains_.fill(KnownGain{});  // the horizon ends at the parse's end
  arrivals_.Reserve((parse_end - start + 1) * kSlotCount);
  counts_.assign(parse_end - start + 1, 0);
  gaps_.StartSegment(start, parse_end);
  Arrival first = entry;
  first.cost = 0;
  first.length = 0;
  SlotsAt(start)[0] = first;
  CountAt(start) = 1;
}

// Every position of [start, parse_end) in order: added to the match finder
// and the gap index, and expanded unless a long match covers it or nothing
// reached it. (Kept a function of its own: inlined into Run, its loop
// loses registers to the rest.)
template <int kSlotCount>
[[gnu::noinline]] void OptimalParser<kSlotCount>::ForwardPass(std::size_t start, std::size_t end, std::size_t parse_end) {
  // After a long match only its first few and its last few positions go on;
  // the positions between are only added to the indexes, and what reached
  // them may only finish the long match.
  std::size_t covered_from = 0;
  LongMatch covered;
  // The overlap's answers are kept for the next segment.
  const std::size_t keep_from = parse_end < data_.size() ? end : data_.size();
  // Within kNiceLength of a parse end every match is cut short of
  // kNiceLength, so no long match covers the positions after it and every
  // position of a long run is expanded; FindLonger there would count each
  // farther match to the data's end for a length cut anyway. An overlap's
  // positions are parsed again by the next segment, so at its end the
  // farther offsets are not looked for; at the data's end they are.
  const std::size_t longer_until = parse_end < data_.size() ? parse_end - kNiceLength : SIZE_MAX;
  for (std::size_t pos = start; pos < parse_end; ++pos) {
    const bool indexed = pos < indexed_end_;
    const std::size_t tree_count = FindMatches(pos, keep_from);
    // Positions inside a long match, and any nothing reached, go no further.
    if ((pos >= covered_from && pos + kExpandedBeforeEnd < covered.end) || CountAt(pos) == 0) {
      if (CountAt(pos) != 0) {
        FinishLongMatch(pos, covered);
        RepeatInsideLongMatch(pos, parse_end);
      }
      if (!indexed) gaps_.Insert(pos);
      continue;
    }
    const FoundMatches found = FindMoreMatches(pos, tree_count, pos < longer_until);
    OfferAcrossGaps(pos, found);
    if (!indexed) gaps_.Insert(pos);
    LongMatch longest;
    ExpandPosition(pos, parse_end, found, longest);
    if (longest.end > covered.end) {
      if (covered.end <= pos) covered_from = pos + 1 + kExpandedAfterLong;
      covered = longest;
    }
  }
  indexed_end_ = std::max(indexed_end_, parse_end);
}

// To the tree search's `tree_count` matches at `pos` in matches_, the
// farther ones of kNiceLength (where `longer` allows), the nearby offsets and
// the older copies.
template <int kSlotCount>
typename OptimalParser<kSlotCount>::FoundMatches OptimalParser<kSlotCount>::FindMoreMatches(
    std::size_t pos, std::size_t tree_count, bool longer) {
  FoundMatches found;
  // The search stops at the first match of kNiceLength; farther ones may
  // run on much further (a bank that repeats an older one, not the last).
  if (tree_count > 0 && matches_[tree_count - 1].length == kNiceLength && longer) {
    tree_count += finder_.FindLonger(pos, matches_.data() + tree_count - 1, kLongerOffsets) - 1;
  }
  found.tree_count = tree_count;
  found.nearby_end =
      tree_count + finder_.FindNearby(pos, matches_.data() + tree_count, kNearbyOffsets, kNearbyMaxLength);
  found.match_count =
      found.nearby_end + (data_.size() > kCopiesFrom ? finder_.FindCopies(pos, matches_.data() + found.nearby_end,
                                                                           kCopyOffsets, kCopyMinLength, kEditedCopyMinLength)
                                                     : 0);
  return found;
}

// GapOffers' offers at `pos`: matches across a gap and repeat chains that end here.
template <int kSlotCount>
void OptimalParser<kSlotCount>::OfferAcrossGaps(std::size_t pos, const FoundMatches& found) {
  gap_offers_.clear();
  // Offer(pos, ...) drops any arrival dearer than this for its R0 (its
  // first two tests), and more once the gap offers are in: those are not made.
  const int count = CountAt(pos);
  const std::uint32_t dearest_kept = count == kSlotCount ? SlotsAt(pos)[kSlotCount - 1].cost : kUnreached;
  const std::uint32_t cheapest = count > 0 ? SlotsAt(pos)[0].cost : kUnreached;
  const auto limit = [this, pos, dearest_kept, cheapest](std::uint32_t r0) {
    if (cheapest == kUnreached) return dearest_kept;
    const std::uint32_t gain = MostAnR0CanGain(r0);
    if (r0 < format::kMiddleOffset) return std::min(dearest_kept, cheapest + gain);
    if (dearest_kept <= cheapest + gain) return dearest_kept;
    return std::min(dearest_kept, cheapest + MostGainFrom(pos, r0));
  };
  // Checked, every gap offer is made: the parse must come out the same.
  gaps_.Collect(pos, std::span<const Match>(matches_.data(), found.match_count), found.tree_count,
                check_slots_ ? parse::OfferLimit() : parse::OfferLimit(limit), gap_offers_);
  for (const Arrival& offer : gap_offers_) Offer(pos, offer);
}

// Appends to `items` the items of the cheapest arrival at parse_end, walking
// back from there to `start`.
template <int kSlotCount>
void OptimalParser<kSlotCount>::WalkBack(std::size_t start, std::size_t parse_end, std::vector<Item>& items) {
  const std::size_t first_item = items.size();
  std::size_t pos = parse_end;
  int slot = 0;
  assert(CountAt(parse_end) > 0);  // every position after an expanded one is reached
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
}

// Keeps the items from `first_item` on (which start at `start`, from the
// state `entry`) up to the first that ends at or after `end`; returns where
// they end and the state they leave.
template <int kSlotCount>
typename OptimalParser<kSlotCount>::SegmentEnd OptimalParser<kSlotCount>::KeepUpTo(
    std::size_t start, std::size_t end, const Arrival& entry, std::size_t first_item, std::vector<Item>& items) {
  SegmentEnd segment;
  segment.state.r0 = entry.r0;
  segment.state.kind = entry.last_was_match() ? ItemKind::kNormal : ItemKind::kLiteral;
  std::size_t kept = first_item;
  std::size_t pos = start;
  while (pos < end) {
    const Item& item = items[kept++];
    pos += item.length;
    const bool match = item.kind == ItemKind::kShort || item.kind == ItemKind::kNormal ||
                       item.kind == ItemKind::kRepeat;
    if (match) segment.state.r0 = item.offset;
    segment.state.kind = match ? ItemKind::kNormal : ItemKind::kLiteral;
  }
  items.resize(kept);
  segment.next_start = pos;
  return segment;
}

// What Offer and CarryByOneByte keep at every position, and the parse rests
// on: at most kSlotCount arrivals, cheapest first, no two with one state.
template <int kSlotCount>
void OptimalParser<kSlotCount>::CheckSlots(std::size_t pos) {
  const Arrival* const slots = SlotsAt(pos);
  const int count = CountAt(pos);
  auto fail = [pos](const char* what) {
    throw std::logic_error("the arrivals at " + std::to_string(pos) + " " + what);
  };
  if (count > kSlotCount) fail("overflow their slots");
  for (int s = 1; s < count; ++s) {
    if (slots[s].cost < slots[s - 1].cost) fail("are not cheapest first");
  }
  for (int s = 0; s < count; ++s) {
    for (int t = 0; t < s; ++t) {
      if (slots[t].r0 == slots[s].r0 && slots[t].last_was_match() == slots[s].last_was_match()) {
        fail("hold one state twice");
      }
    }
  }
}

}  // namespace

std::vector<Item> ParseOptimal(std::span<const std::uint8_t> data) {
  if (data.size() <= kSmallInput) return OptimalParser<kSmallInputSlots>(data).Run();
  return OptimalParser<kLargeInputSlots>(data).Run();
}

std::vector<Item> ParseOptimalChecked(std::span<const std::uint8_t> data) {
  if (data.size() <= kSmallInput) return OptimalParser<kSmallInputSlots>(data, true).Run();
  return OptimalParser<kLargeInputSlots>(data, true).Run();
}

}  // namespace apack
