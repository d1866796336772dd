// Matches across gaps of one-byte items, and repeat chains (see parse_gaps.h).
#include "apack/parse_gaps.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "apack/hash.h"

namespace apack::parse {
namespace {

// A repeat chain reaches back at most this many runs and this many bytes:
// beyond them the walk costs more time than the rare chain it finds saves.
constexpr int kMaxChainLinks = 16;
constexpr std::size_t kMaxChainReach = 512;
// The shortest chain OfferRepeatChain offers from the finder's offsets: an
// opening match and a repeat of 2 bytes each, each followed by a gap of one
// (the chain of one run is OfferAcrossGap's). Nearer to the segment's start
// there is no room for one.
constexpr std::size_t kShortestChain = 2 * (2 + 1);

// The bytes of `x` in the opposite order (compilers make one instruction of it).
constexpr std::uint64_t ReverseBytes(std::uint64_t x) {
  x = (x >> 32) | (x << 32);
  x = (x >> 16 & 0x0000FFFF0000FFFFull) | (x & 0x0000FFFF0000FFFFull) << 16;
  return (x >> 8 & 0x00FF00FF00FF00FFull) | (x & 0x00FF00FF00FF00FFull) << 8;
}

// Bit k (k < 8) set when the byte at end - 1 - k equals the one `offset`
// before it: the eight bytes at once, their order reversed first so that
// byte k of the difference is the byte at end - 1 - k. Needs end >= 8 + offset.
// (Inlined, as EqualBytesBefore: the gap offers ask it of every offset.)
// DifferenceBefore gives the difference of those words, EqualInWord its bits.
[[gnu::always_inline]] inline std::uint64_t DifferenceBefore(const std::uint8_t* data, std::size_t end,
                                                             std::uint32_t offset) {
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  std::memcpy(&a, data + end - 8, 8);
  std::memcpy(&b, data + end - 8 - offset, 8);
  return a ^ b;
}
// Whether the byte at end - 1 differs, from DifferenceBefore's word.
constexpr bool LastDiffers(std::uint64_t difference) {
  return (std::endian::native == std::endian::little ? difference >> 56 : difference & 0xFF) != 0;
}
// 0x80 in each byte of `x` that is 0, else 0.
constexpr std::uint64_t ZeroBytes(std::uint64_t x) {
  constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Full;
  return ~(((x & kLow7) + kLow7) | x | kLow7);
}
// The difference's bits, from its ZeroBytes.
constexpr std::uint32_t EqualFromZeroBytes(std::uint64_t zero_bytes) {
  const std::uint64_t x = std::endian::native == std::endian::little ? ReverseBytes(zero_bytes) : zero_bytes;
  return static_cast<std::uint32_t>((x * 0x0002040810204081ull) >> 56);
}
[[gnu::always_inline]] inline std::uint32_t EqualInWord(std::uint64_t difference) {
  return EqualFromZeroBytes(ZeroBytes(difference));
}
[[gnu::always_inline]] inline std::uint32_t EqualWordBefore(const std::uint8_t* data, std::size_t end, std::uint32_t offset) {
  return EqualInWord(DifferenceBefore(data, end, offset));
}

// Bit i (i < count <= 32) set when the byte at pos - 1 - i equals the one
// `offset` before it, from bit `from` on (the bits below are 0). Needs
// pos >= count + offset.
[[gnu::always_inline]] inline std::uint32_t EqualBytesBefore(const std::uint8_t* data, std::size_t pos, std::uint32_t offset,
                               std::size_t count, std::size_t from = 0) {
  std::uint32_t equal = 0;
  std::size_t i = from;
  for (; i + 8 <= count; i += 8) equal |= EqualWordBefore(data, pos - i, offset) << i;
  for (; i < count; ++i) {
    equal |= static_cast<std::uint32_t>(data[pos - 1 - i] == data[pos - 1 - i - offset]) << i;
  }
  return equal;
}

// The fewest bits any match item at `offset` costs.
constexpr std::uint32_t LeastMatchBits(std::uint32_t offset) {
  return offset <= format::kShortMaxOffset ? kShortBits : OffsetBits(offset, true) + format::GammaBits(format::kGammaMin);
}

}  // namespace

OneByteItems::OneByteItems(std::span<const std::uint8_t> data)
    : single_back(data.size(), -1), bits_before(data.size() + 1, 0) {
  // The latest position of each byte value (plus one; 0: none yet): the
  // nearest earlier copy of a byte, if within reach, is its single byte's.
  std::array<std::size_t, 256> latest{};
  for (std::size_t pos = 0; pos < data.size(); ++pos) {
    const std::uint8_t byte = data[pos];
    if (byte == 0) {
      single_back[pos] = 0;
    } else if (latest[byte] != 0 && pos + 1 - latest[byte] <= format::kSingleMaxOffset) {
      single_back[pos] = static_cast<std::int8_t>(pos + 1 - latest[byte]);
    }
    latest[byte] = pos + 1;
    bits_before[pos + 1] = bits_before[pos] + (single_back[pos] >= 0 ? kSingleBits : kLiteralBits);
  }
}

GapOffers::GapOffers(std::span<const std::uint8_t> data, const OneByteItems& one_byte, Runs runs)
    : data_(data), one_byte_(one_byte), runs_(runs) {
  GapBucket empty{};
  empty.fill(kNoPosition);
  gap_index_.assign(std::size_t{1} << kGapIndexHashBits, empty);
}

void GapOffers::StartSegment(std::size_t start, std::size_t end) {
  segment_start_ = start;
  since_lowest_count_ = 0;
  const std::size_t positions = end - start + 1;
  const std::size_t blocks = ((end - start) >> kBlockBits) + 1;
  const std::size_t wide_blocks = ((end - start) >> kWideBlockBits) + 1;
  // About one entry per two to four positions, a quarter of that for the
  // chains, twice as many for the runs: a run is met again within a few
  // hundred positions, so larger tables find little more, while each page of
  // them costs a fault on first touch (on an 8 KB block, 4 times these sizes
  // cost 400 faults, a tenth of the run's time, to save 1 % of its
  // instructions).
  opening_hash_bits_ = std::clamp(static_cast<int>(std::bit_width(end - start)) - 2, 6, kOpeningHashBits);
  const std::size_t openings = std::size_t{1} << opening_hash_bits_;
  const std::size_t chains = std::size_t{1} << std::clamp(opening_hash_bits_ - 2, 6, kChainHashBits);
  run_hash_bits_ = std::min(kRunHashBits, opening_hash_bits_ + 1);
  const std::size_t runs = runs_ == Runs::kKnownRuns ? std::size_t{1} << run_hash_bits_ : 0;
  segment_tables_.Reset(TableArena::Bytes<Cheapest>(positions) + TableArena::Bytes<std::uint32_t>(blocks) +
                        TableArena::Bytes<std::uint32_t>(wide_blocks) + TableArena::Bytes<KnownOpening>(openings) +
                        TableArena::Bytes<KnownChain>(chains) + TableArena::Bytes<KnownRun>(runs));
  cheapest_ = segment_tables_.Take(positions, Cheapest{});
  cheapest_in_block_ = segment_tables_.Take(blocks, kUnreached);
  cheapest_in_wide_block_ = segment_tables_.Take(wide_blocks, kUnreached);
  openings_ = segment_tables_.Take(openings, KnownOpening{});
  chains_ = segment_tables_.Take(chains, KnownChain{});
  known_runs_ = segment_tables_.Take(runs, KnownRun{});
}

void GapOffers::Collect(std::size_t pos, std::span<const Match> matches, std::size_t tree_count,
                        OfferLimit limit, std::vector<Arrival>& offers) {
  if (runs_ == Runs::kFreshRuns) limit = OfferLimit();
  OfferAcrossGap(pos, matches, tree_count, limit, offers);
  OfferChainsAcrossGap(pos, limit, offers);
}

std::uint32_t GapOffers::GapHash(std::size_t pos) const {
  const std::uint8_t* const p = data_.data() + pos;
  const std::uint32_t four =
      std::uint32_t{p[-3]} << 24 | std::uint32_t{p[-2]} << 16 | std::uint32_t{p[0]} << 8 | p[1];
  return HashKeys(kGapIndexHashBits, p[2], four);
}

void GapOffers::Insert(std::size_t pos) {
  if (pos < 3 || pos + 3 > data_.size()) return;
  // The bucket the next position's offers and insertion read, asked for now
  // (its key is the data's bytes).
  if (pos + 4 <= data_.size()) __builtin_prefetch(&gap_index_[GapHash(pos + 1)]);
  GapBucket& bucket = gap_index_[GapHash(pos)];
  std::memmove(bucket.data() + 1, bucket.data(), (kGapIndexWays - 1) * sizeof(std::uint32_t));
  bucket[0] = static_cast<std::uint32_t>(pos);
}

// A repeat match at `pos` needs R0 set by a match a few one-byte items
// earlier, and often that match's offset is not the nearest one for its
// length, so it was never tried there; and if it was, its state may have
// dropped out of the slots while the one-byte items were passed. So, for
// each offset the finder gives at `pos`, look back over a gap of
// 1..kMaxAcrossGap bytes that differ there: if the bytes before the gap
// match at that offset, offer at `pos` the whole "match, then the gap as
// one-byte items", which leaves R0 = that offset and LWM 0, ready for the
// repeat. The positions before `pos` are all done, so their cheapest
// arrivals are final.
void GapOffers::OfferAcrossGap(std::size_t pos, std::span<const Match> matches, std::size_t tree_count,
                               OfferLimit limit, std::vector<Arrival>& offers) {
  const std::uint8_t* const data = data_.data();
  // The mask reaches the two bytes before the longest gap; where there is
  // a gap, on to a word's worth: the runs a chain walk and the openings
  // below meet first are read from it, not from the data again (FindRun).
  constexpr std::size_t kReach = kMaxAcrossGap + 2;
  constexpr std::size_t kRunReach = 32;
  static_assert(kMaxGap <= kMaxAcrossGap && kReach <= 24, "EqualBytesBefore's mask");
  static_assert(kMaxAcrossGap < kChainGap, "Arrival::gap holds the gap");
  constexpr std::uint32_t kChainGaps = (1u << kMaxGap) - 1;
  if (pos == segment_start_) return;  // no gap before the segment's first position
  // Each offset's offers (a lambda: the loops below differ only in which
  // offsets they pass on).
  auto offer_at = [&](const std::uint32_t offset) __attribute__((always_inline)) {
    // Only where the byte before pos differs at this offset: else the
    // repeat from pos that an offer is for is beaten by one a byte longer
    // from pos - 1 (or by the opening match a byte longer), which costs less
    // than the byte as a one-byte item and the repeat from pos; the parse's
    // own repeats keep the same rule (RepeatIsDominated). On sparse data
    // that is most offsets, so that byte is tested first, in the word of
    // the nearest eight that the mask is then made from.
    std::uint32_t equal = 0;
    std::size_t reach = 0;
    if (pos >= std::size_t{offset} + 8) {
      const std::uint64_t difference = DifferenceBefore(data, pos, offset);
      if (!LastDiffers(difference)) return;
      reach = std::min<std::size_t>({kReach, pos - segment_start_, pos - offset});
      if (reach == kReach && std::endian::native == std::endian::little) {  // nearly always
        // A gap needs two equal bytes in a row below pos - 1, which most
        // offsets on near-random data lack: told from the words' zero
        // bytes (0x80 at each) before the mask is made of them.
        const std::uint64_t near = ZeroBytes(difference);                            // pos - 8 .. pos - 1
        const std::uint64_t far = ZeroBytes(DifferenceBefore(data, pos - 8, offset));  // pos - 16 .. pos - 9
        const bool at17 = data[pos - 17] == data[pos - 17 - offset];
        const bool at18 = data[pos - 18] == data[pos - 18 - offset];
        if (((near & (near >> 8)) | (near & (far >> 56)) | (far & (far >> 8))) == 0 &&
            !(at17 && ((far & 0x80) != 0 || at18))) {
          return;
        }
        equal = EqualFromZeroBytes(near) | EqualFromZeroBytes(far) << 8 | static_cast<std::uint32_t>(at17) << 16 |
                static_cast<std::uint32_t>(at18) << 17;
      } else if (equal = EqualInWord(difference); reach == kReach) {
        equal |= EqualBytesBefore(data, pos, offset, kReach, 8);
      } else if (reach > 8) {
        equal |= EqualBytesBefore(data, pos, offset, reach, 8);
      } else {
        equal &= (1u << reach) - 1;
      }
    } else {
      reach = std::min<std::size_t>({kReach, pos - segment_start_, pos - offset});
      equal = EqualBytesBefore(data, pos, offset, reach);
      if ((equal & 1) != 0) return;
    }
    // A gap of g bytes: the byte at pos - g differs, the two before it match.
    std::uint32_t gaps = ~equal & (equal >> 1) & (equal >> 2) & ((1u << kMaxAcrossGap) - 1);
    if (gaps == 0) return;
    // Its bits from `reach` on are 0: bytes below the segment's start or the offset, where no run starts.
    if (reach == kReach) {
      const std::size_t run_reach = std::min<std::size_t>({kRunReach, pos - segment_start_, pos - offset});
      equal |= run_reach == kRunReach  // nearly always: two words, the second overlapping
                   ? EqualWordBefore(data, pos - kReach, offset) << kReach | EqualWordBefore(data, pos - 24, offset) << 24
                   : EqualBytesBefore(data, pos, offset, run_reach, kReach);
    }
    const SeenBytes seen{pos, equal};
    const std::uint32_t most = limit(offset);
    // A chain needs a gap of at most kMaxGap right before pos.
    if ((gaps & kChainGaps) != 0) {
      // The run before the gap before pos, when the mask reaches far
      // enough to show it (as RunBefore finds it): the nearest pair of
      // equal bytes, a gap of 1..kMaxGap bytes back (there is one: a gap
      // offer of at most kMaxGap needs one too).
      std::size_t run_end = 0;
      if (reach >= kMaxGap + 2) {
        const std::uint32_t pairs = equal & (equal >> 1) & ((1u << (kMaxGap + 1)) - 1);
        run_end = pos - static_cast<std::size_t>(std::countr_zero(pairs));
      }
      OfferRepeatChain(pos, offset, 2, most, offers, run_end, seen);
    }
    for (; gaps != 0; gaps &= gaps - 1) {
      const auto gap = static_cast<std::uint32_t>(std::countr_zero(gaps)) + 1;
      const std::size_t match_end = pos - gap;  // the match covers [start, match_end)
      // The cheapest match of 2 or more bytes that ends there, up to the
      // whole run before the gap: a long match there, a gap and a repeat at
      // its offset is how repeated banks with a few edits pack best.
      const std::uint32_t gap_bits = one_byte_.bits_before[pos] - one_byte_.bits_before[match_end];
      Opening opening;
      if (runs_ == Runs::kKnownRuns) {
        KnownRun& run = RunAt(offset, match_end, seen);
        if (std::uint64_t{run.least_opening} + gap_bits > most) continue;  // kUnreached: none reached
        opening = OpeningOf(run);
      } else {
        // How far back the bytes before the gap match at this offset.
        const std::size_t back_limit = std::min<std::size_t>(
            {kMaxGapMatch, match_end - segment_start_, match_end - offset});
        std::uint32_t back = 2;
        while (back < back_limit && data[match_end - 1 - back] == data[match_end - 1 - back - offset]) {
          ++back;
        }
        std::size_t run_start = match_end - back;
        if (back == kMaxGapMatch) {
          run_start = RunStart(run_start, offset, std::max<std::size_t>(segment_start_, offset));
        }
        opening = CheapestOpening(offset, run_start, match_end);
      }
      if (opening.match.cost == kUnreached || std::uint64_t{opening.match.cost} + gap_bits > most) continue;
      Arrival best;
      best.cost = opening.match.cost + gap_bits;
      best.r0 = offset;
      best.length = static_cast<std::uint32_t>(pos - opening.start);
      best.kind = opening.match.kind;
      best.from_slot = opening.match.from_slot;
      best.gap = static_cast<std::uint8_t>(gap);
      offers.push_back(best);
    }
  };
  // The same offsets as the parse's own matches try: of the tree search's,
  // the first kTreeOtherOffsets, then those that reach further than all
  // before them (or kNiceLength); then all the others.
  const std::size_t first_others = std::min(tree_count, kTreeOtherOffsets);
  for (std::size_t k = 0; k < first_others; ++k) offer_at(matches[k].offset);
  if (first_others < tree_count) {
    std::uint32_t longest = 0;
    for (std::size_t k = 0; k < first_others; ++k) longest = std::max(longest, matches[k].length);
    for (std::size_t k = first_others; k < tree_count; ++k) {
      const bool record = matches[k].length > longest;
      if (record) longest = matches[k].length;
      if (record || matches[k].length >= kNiceLength) offer_at(matches[k].offset);
    }
  }
  for (std::size_t k = tree_count; k < matches.size(); ++k) offer_at(matches[k].offset);
}

GapOffers::MatchStart GapOffers::PriceMatchFrom(std::size_t start, std::uint32_t offset,
                                                std::uint32_t length) const {
  const Cheapest& at_start = cheapest_[start - segment_start_];
  std::uint32_t cost = kUnreached;
  int lwm = 0;
  ItemKind kind = ItemKind::kNormal;
  if (offset <= format::kShortMaxOffset && length <= format::kShortMaxLength) {
    lwm = at_start.cost[1] < at_start.cost[0] ? 1 : 0;
    if (at_start.cost[lwm] != kUnreached) cost = at_start.cost[lwm] + kShortBits;
    kind = ItemKind::kShort;
  } else if (length >= format::NormalMinLength(offset)) {
    const std::uint32_t length_bits = format::GammaBits(length - format::NormalLengthBias(offset));
    for (int start_lwm = 0; start_lwm < 2; ++start_lwm) {
      if (at_start.cost[start_lwm] == kUnreached) continue;
      const std::uint32_t c = at_start.cost[start_lwm] + OffsetBits(offset, start_lwm != 0) + length_bits;
      if (c < cost) {
        cost = c;
        lwm = start_lwm;
      }
    }
  }
  return {cost, kind, static_cast<std::uint8_t>(at_start.slot[lwm])};
}

// The cheapest match at `offset` that ends a run [run_start, run_end) of a
// chain: every start up to kMaxGapMatch bytes before its end, and the whole
// run. Walks from later positions meet the same runs again and again, so
// the answers for the starts near the end, which depend on the run's end
// only, are kept (by a hash, the newest answer for each); the whole run,
// whose start a walk may clip, is priced each time.
GapOffers::Opening GapOffers::CheapestOpening(std::uint32_t offset, std::size_t run_start,
                                              std::size_t run_end) {
  const auto run_length = static_cast<std::uint32_t>(run_end - run_start);
  const std::uint32_t enumerated = std::min(run_length, kMaxGapMatch);
  const auto to = static_cast<std::uint32_t>(run_end);
  // The answer depends on the offset only through these, so offsets alike
  // in them share it.
  const bool near = offset <= format::kShortMaxOffset;
  const std::uint32_t bias = format::NormalLengthBias(offset);
  const std::uint32_t offset_bits[2] = {OffsetBits(offset, false), OffsetBits(offset, true)};
  const std::uint32_t price_class =
      1 + (offset_bits[0] | offset_bits[1] << 8 | bias << 16 | static_cast<std::uint32_t>(near) << 20);
  const std::uint32_t hash = HashKeys(opening_hash_bits_, price_class, to, enumerated);
  KnownOpening& known = openings_[hash];
  if (known.price_class != price_class || known.run_end != to || known.enumerated != enumerated) {
    known = {price_class, to, enumerated, {}};
    // PriceMatchFrom for each length, in one tight loop: this is the most
    // frequent pricing of the parse. Sums in 64 bits, where kUnreached plus
    // anything stays dearer than every reached cost.
    const std::uint32_t normal_min = format::NormalMinLength(offset);
    std::uint64_t best = kUnreached;
    for (std::uint32_t length = 2; length <= enumerated; ++length) {
      const Cheapest& at_start = cheapest_[run_end - length - segment_start_];
      std::uint64_t cost = kUnreached;
      int lwm = 0;
      ItemKind kind = ItemKind::kNormal;
      if (near && length <= format::kShortMaxLength) {
        lwm = at_start.cost[1] < at_start.cost[0] ? 1 : 0;
        cost = std::uint64_t{at_start.cost[lwm]} + kShortBits;
        kind = ItemKind::kShort;
      } else if (length >= normal_min) {
        const std::uint32_t length_bits = format::GammaBits(length - bias);
        const std::uint64_t after_literal = std::uint64_t{at_start.cost[0]} + offset_bits[0] + length_bits;
        const std::uint64_t after_match = std::uint64_t{at_start.cost[1]} + offset_bits[1] + length_bits;
        lwm = after_match < after_literal ? 1 : 0;
        cost = lwm ? after_match : after_literal;
      }
      if (cost < best) {
        best = cost;
        known.opening = {to - length, {static_cast<std::uint32_t>(cost), kind,
                                       static_cast<std::uint8_t>(at_start.slot[lwm])}};
      }
    }
  }
  Opening opening = known.opening;
  if (run_length > enumerated) {
    const MatchStart whole = PriceMatchFrom(run_start, offset, run_length);
    if (whole.cost < opening.match.cost) opening = {static_cast<std::uint32_t>(run_start), whole};
  }
  return opening;
}

// The lowest q' in [lowest, q] with every byte of [q', q) equal to the one
// `offset` before it (lowest >= offset). Eight bytes at a time: runs in
// sparse data are long.
std::size_t GapOffers::RunStart(std::size_t q, std::uint32_t offset, std::size_t lowest) const {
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

// Walks back from `pos` over the bytes that equal the ones `offset` before
// them, never below `lowest`: first a gap of 1..kMaxGap bytes that start no
// run, then a run (2 or more equal bytes, as many as there are), then again a
// gap and a run, and so on. Calls visit(run_start, run_end, gap_end) for each
// run, nearest first, where [run_end, gap_end) is the gap after it; stops when
// visit returns false, or at a gap that is empty or too long. The walk
// depends on the data only, so the walk back after the parse sees the same
// runs as the pass that priced them.
template <typename Visit>
void GapOffers::WalkChain(std::size_t pos, std::uint32_t offset, std::size_t lowest, Visit&& visit) const {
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

// The cheapest chain from the runs a walk back from `pos` meets, never
// below `lowest`, whose nearest run ends at `run_end` (the opening match in
// run `first_link` or further back): its cost up to run_end, without the gap
// after it. WalkFreshChain reads the runs from the data, WalkKnownChain takes
// them from RunAt; both find the same runs in the same order.
GapOffers::ChainWalk GapOffers::WalkFreshChain(std::size_t pos, std::uint32_t offset, int first_link,
                                               std::size_t lowest) {
  ChainWalk best;
  std::uint32_t tail = 0;  // bits from the end of the current run to run_end
  int link = 0;
  std::size_t last_run_start = pos;
  WalkChain(pos, offset, lowest, [&](std::size_t run_start, std::size_t this_run_end, std::size_t gap_end) {
    if (link > 0) tail += one_byte_.bits_before[gap_end] - one_byte_.bits_before[this_run_end];
    last_run_start = run_start;
    if (++link >= first_link) {
      const Opening opening = CheapestOpening(offset, run_start, this_run_end);
      if (opening.match.cost != kUnreached && opening.match.cost + tail < best.cost) {
        best.cost = opening.match.cost + tail;
        best.opening = opening;
        best.link = link;
      }
    }
    // Beyond this run, it is a repeat.
    tail += RepeatBits(static_cast<std::uint32_t>(this_run_end - run_start));
    return true;
  });
  best.looked_down_to = LookedDownTo(last_run_start);
  return best;
}

// A run's start and the run before it, as RunAt keeps them, hold for a walk
// with a higher lower bound: clipped at it, the start is the higher of the
// two, and the run before is met if it ends two or more bytes above it (the
// bytes the gap's walk reads between are the same ones, and a walk that
// stopped at the segment's start or the offset stops at the higher bound
// too). The run that the bound clips is the last, and its opening is priced
// from the bound.
// (Inlined into its one caller, OfferRepeatChain: most walks are short, and
// the call cost nearly 1 % of all instructions on 8 KB tiles.)
[[gnu::always_inline]] inline GapOffers::ChainWalk GapOffers::WalkKnownChain(
    std::size_t pos, std::size_t run_end, std::uint32_t offset, int first_link, std::size_t lowest,
    std::uint32_t below, const SeenBytes& seen) {
  ChainWalk best;
  best.cost = below;  // a chain must cost less to count
  std::size_t last_run_start = pos;
  std::uint32_t looked_down_to = kUnreached;  // lower where the answer of a walk further back is taken
  std::uint32_t tail = 0;  // bits from the end of the current run to run_end
  std::size_t end = run_end;
  // The cheapest arrival from `lowest` up to each block before run_end: no
  // chain that opens below a run's end costs less than that, plus the
  // fewest bits of a match, plus the tail so far. Once that is no less than
  // the best chain found, the walk ends: it finds none cheaper further back,
  // nor would it with a higher lower bound (so the answer holds as far as
  // the walk looked).
  const std::size_t lowest_block = (lowest - segment_start_) >> kWideBlockBits;
  const std::uint32_t* cheapest_since_lowest = nullptr;
  int counted = 0;  // how often NoneCheaperBelow was asked
  const std::uint32_t least_match_bits = LeastMatchBits(offset);
  for (int link = 1; link <= kMaxChainLinks; ++link) {
    KnownRun& run = RunAt(offset, end, seen);
    const bool clipped = run.start < lowest;
    const std::size_t run_start = clipped ? lowest : run.start;
    const std::size_t previous_end = run.previous_end;
    last_run_start = run_start;
    // Most runs are passed without pricing their opening: one that cannot
    // cost less than the best chain so far, less its tail, cannot win (and a
    // tie keeps the nearer). A clipped run has other openings; it is the last.
    const bool may_win = clipped || std::uint64_t{run.least_opening} + tail < best.cost;
    if (link >= first_link && may_win) {
      const Opening opening = clipped ? CheapestOpening(offset, run_start, end) : OpeningOf(run);
      if (opening.match.cost != kUnreached && opening.match.cost + tail < best.cost) {
        best.cost = opening.match.cost + tail;
        best.opening = opening;
        best.link = link;
      }
    }
    // A walk from this run's end that skipped its opening, as an earlier
    // position may have made, answers for the runs further back: the same
    // runs, as long as its lower bound would be ours, and its cheapest
    // among the ones our walk still reaches.
    if (link >= 2 && !clipped) {
      const KnownChain& further = ChainSlot(offset, end, 2);
      if (further.offset == offset && further.run_end == end && further.first_link == 2 &&
          (further.lowest == lowest || further.looked_down_to >= lowest)) {
        if (further.cost != kUnreached && further.link <= kMaxChainLinks + 1 - link) {
          if (further.cost + tail < best.cost) {
            best.cost = further.cost + tail;
            best.opening = {further.start, {further.cost, further.kind, further.from_slot}};
            best.link = link - 1 + further.link;
          }
          looked_down_to = further.looked_down_to;
          break;
        }
        if (further.cost == kUnreached && std::uint64_t{further.below} + tail >= best.cost) {
          looked_down_to = further.looked_down_to;
          break;
        }
      }
    }
    if (clipped || previous_end < lowest + 2) break;  // previous_end 0: no run before
    tail += run.step_bits;
    end = previous_end;
    if (best.cost != kUnreached) {
      const std::size_t block = (end - 2 - segment_start_) >> kWideBlockBits;
      if (cheapest_since_lowest == nullptr) cheapest_since_lowest = SinceLowest(lowest_block, block);
      const std::uint64_t more = std::uint64_t{least_match_bits} + tail;
      if (cheapest_since_lowest[block - lowest_block] + more >= best.cost) break;  // kUnreached: none
      // Then, where the block of end alone holds no cheaper opening, with
      // the bytes that differ below it: not before the walk has passed three
      // runs, and once more from the seventh, when the tail has grown (on
      // sparse tiles, counting them at every run, or for the walks that end
      // within a few runs anyway, costs more than the walks it ends save;
      // the second count ends 1 % of the instructions there).
      if (counted < 2 && link >= (counted == 0 ? 3 : 7) && cheapest_in_wide_block_[block] + more >= best.cost) {
        ++counted;
        if (NoneCheaperBelow(end, offset, lowest, cheapest_since_lowest, more, best.cost)) break;
      }
    }
  }
  if (best.cost >= below) best.cost = kUnreached;  // none cheaper
  best.looked_down_to = std::min(looked_down_to, LookedDownTo(last_run_start));
  return best;
}

// Whether no chain that opens below `end` (and from `lowest` on) costs less
// than `best`, where `more` is the least it adds to the arrival it opens
// from. A chain that opens at s in a run further back passes every byte of
// [s, end) that differs from the one `offset` before it as a one-byte item
// of kSingleBits or more; so it costs at least the cheapest arrival at s,
// plus `more`, plus kSingleBits for each such byte. Block by block down from
// `end`, counting those bytes as it goes: it stops as soon as every block
// left, at the bytes counted so far, is no cheaper than `best` (yes), or one
// block alone could be (no). Far blocks are cheap to reach but lie beyond
// many differing bytes: on sparse tiles this ends about a third of the walks
// that the cheapest arrival alone lets go on, most of them 3 to 7 blocks down.
// `cheapest_since_lowest` holds, per wide block from lowest's, the cheapest
// arrival from there down to lowest's.
bool GapOffers::NoneCheaperBelow(std::size_t end, std::uint32_t offset, std::size_t lowest,
                                 const std::uint32_t* cheapest_since_lowest, std::uint64_t more,
                                 std::uint32_t best) const {
  const std::uint8_t* const data = data_.data();
  const std::size_t lowest_block = (lowest - segment_start_) >> kWideBlockBits;
  std::size_t block = (end - 2 - segment_start_) >> kWideBlockBits;
  std::size_t top = end;  // bytes from here to end are counted
  std::uint64_t differing = 0;
  for (bool first = true;; --block, first = false) {
    if (!first) {  // the caller checked end's block
      const std::uint64_t least = more + kSingleBits * differing;
      if (cheapest_since_lowest[block - lowest_block] + least >= best) return true;  // kUnreached: none
      if (cheapest_in_wide_block_[block] + least < best) return false;
    }
    if (block == lowest_block) return true;  // every block left is no cheaper
    const std::size_t bottom = std::max(lowest, segment_start_ + (block << kWideBlockBits));
    // Eight bytes at a time (bottom is eight-aligned from the segment's
    // start, as only blocks above lowest's are counted): the differing
    // ones as 0x80 bytes, their count in the top byte of the product.
    std::size_t q = top;
    if constexpr (std::endian::native == std::endian::little) {
      constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Full;
      constexpr std::uint64_t kOnes = 0x0101010101010101ull;
      auto differ = [&](std::size_t at) {  // bytes [at - 8, at), one 0x80 bit each where it differs
        std::uint64_t a = 0;
        std::uint64_t b = 0;
        std::memcpy(&a, data + at - 8, 8);
        std::memcpy(&b, data + at - 8 - offset, 8);
        const std::uint64_t x = a ^ b;
        return (((x & kLow7) + kLow7) | x) & ~kLow7;
      };
      if (const std::size_t odd = (q - bottom) % 8; odd != 0 && q >= std::size_t{offset} + 8) {
        differing += ((differ(q) >> (8 * (8 - odd)) >> 7) * kOnes) >> 56;
        q -= odd;
      }
      std::uint64_t counts = 0;  // per byte, at most eight
      for (; q >= bottom + 8; q -= 8) counts += differ(q) >> 7;
      differing += (counts * kOnes) >> 56;
    }
    for (; q > bottom; --q) differing += data[q - 1] != data[q - 1 - offset] ? 1 : 0;
    top = bottom;
  }
}

// The end of the run before a gap that ends at `gap_end` (1..kMaxGap bytes
// that start no run), as WalkChain steps to it; 0 if there is none above
// `lowest` + 2.
// (Inlined: FindRun, which asks it for nearly every run a walk meets, saves
// the registers of a call.)
[[gnu::always_inline]] inline std::size_t GapOffers::RunBefore(std::size_t gap_end, std::uint32_t offset,
                                                               std::size_t lowest) const {
  const std::uint8_t* const data = data_.data();
  if (std::endian::native == std::endian::little && gap_end >= lowest + 10) {
    // The eight bytes before gap_end at once: byte k of `pairs` is set when
    // the bytes at gap_end - 8 + k and the one after equal the ones
    // `offset` before them. The highest such pair ends the run before.
    std::uint64_t a = 0;
    std::uint64_t b = 0;
    std::memcpy(&a, data + gap_end - 8, 8);
    std::memcpy(&b, data + gap_end - 8 - offset, 8);
    const std::uint64_t x = a ^ b;
    constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Full;
    const std::uint64_t equal = ~(((x & kLow7) + kLow7) | x | kLow7);  // 0x80 where equal
    if (const std::uint64_t pairs = equal & (equal >> 8); pairs != 0) {
      const auto k = static_cast<std::size_t>(63 - std::countl_zero(pairs)) / 8;
      return k == 6 ? 0 : gap_end - 6 + k;  // k == 6: no gap at all
    }
    // Else only a gap of 7 or 8 bytes can end at a run.
    auto same = [&](std::size_t at) { return data[at] == data[at - offset]; };
    if (same(gap_end - 9)) {
      if ((equal & 0x80) != 0) return gap_end - 7;
      if (same(gap_end - 10)) return gap_end - 8;
    }
    return 0;
  }
  auto equal = [&](std::size_t at) { return data[at] == data[at - offset]; };
  std::size_t q = gap_end;
  while (q >= lowest + 2 && !(equal(q - 1) && equal(q - 2))) {
    --q;
    if (gap_end - q > kMaxGap) return 0;
  }
  if (q == gap_end || q < lowest + 2) return 0;
  return q;
}

// The cheapest arrival at the expanded positions first..last, or at a few
// more around them; kUnreached when there is none.
std::uint64_t GapOffers::CheapestFrom(std::size_t first, std::size_t last) const {
  std::uint32_t cheapest = kUnreached;
  for (std::size_t block = (first - segment_start_) >> kBlockBits; block <= (last - segment_start_) >> kBlockBits;
       ++block) {
    cheapest = std::min(cheapest, cheapest_in_block_[block]);
  }
  return cheapest;
}

const std::uint32_t* GapOffers::SinceLowest(std::size_t lowest_block, std::size_t top_block) {
  static_assert(kSinceLowestBlocks >= (kMaxChainReach >> kWideBlockBits) + 2, "a walk's blocks");
  if (since_lowest_block_ != lowest_block) {
    since_lowest_block_ = lowest_block;
    since_lowest_count_ = 0;
  }
  for (; lowest_block + since_lowest_count_ <= top_block; ++since_lowest_count_) {
    const std::uint32_t below = since_lowest_count_ == 0 ? kUnreached : since_lowest_[since_lowest_count_ - 1];
    since_lowest_[since_lowest_count_] = std::min(below, cheapest_in_wide_block_[lowest_block + since_lowest_count_]);
  }
  return since_lowest_.data();
}

// Fills `run` with the run at `offset` that ends at `end` (see RunAt), from
// what `seen` shows of the bytes before it where it holds the run and the
// gap below it, else from the data.
void GapOffers::FindRun(std::uint32_t offset, std::uint32_t end, const SeenBytes& seen, KnownRun& run) {
  const std::size_t lowest = std::max<std::size_t>(segment_start_, offset);
  std::size_t start = 0;
  std::size_t previous_end = 0;
  const std::size_t above = seen.pos - end;  // bits of the mask above end
  if (end <= seen.pos && above + kMaxGap + 4 <= 32) {
    const std::uint32_t from_end = seen.equal >> above;  // bit 0: the byte at end - 1
    const auto length = static_cast<std::size_t>(std::countr_one(from_end));
    start = end - length;
    if (above + length + kMaxGap + 2 <= 32) {
      // RunBefore's gap: 1..kMaxGap bytes, then a pair of equal bytes (at
      // g = 0, no gap).
      const std::uint32_t below = from_end >> length;  // bit 0: the byte at start - 1
      const std::uint32_t pairs = below & (below >> 1) & ((1u << (kMaxGap + 1)) - 1);
      previous_end = (pairs & 1) != 0 || pairs == 0 ? 0 : start - static_cast<std::size_t>(std::countr_zero(pairs));
    } else {
      if (above + length == 32) start = RunStart(start, offset, lowest);  // it may go on below the mask
      previous_end = RunBefore(start, offset, lowest);
    }
  } else {
    start = RunStart(end - 2, offset, lowest);
    previous_end = RunBefore(start, offset, lowest);
  }
  run.offset = offset;
  run.end = end;
  run.start = static_cast<std::uint32_t>(start);
  run.previous_end = static_cast<std::uint32_t>(previous_end);
  run.step_bits = previous_end == 0 ? 0
                                     : RepeatBits(static_cast<std::uint32_t>(end - start)) +
                                           (one_byte_.bits_before[start] - one_byte_.bits_before[previous_end]);
  // Every opening starts at `start` or in the last kMaxGapMatch bytes, from
  // an arrival no cheaper than the cheapest there (all final by now), with a
  // match item of at least this many bits.
  const std::uint32_t least_match_bits = LeastMatchBits(offset);
  std::uint64_t cheapest = CheapestFrom(end - std::min<std::size_t>(end - start, kMaxGapMatch), end - 2);
  if (end - start > kMaxGapMatch) cheapest = std::min(cheapest, CheapestFrom(start, start));
  run.least_opening = cheapest == kUnreached ? kUnreached : static_cast<std::uint32_t>(cheapest + least_match_bits);
  run.priced = false;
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
void GapOffers::OfferRepeatChain(std::size_t pos, std::uint32_t offset, int first_link, std::uint32_t limit,
                                 std::vector<Arrival>& offers, std::size_t run_end, const SeenBytes& seen) {
  if (pos - segment_start_ < kShortestChain) return;
  const std::size_t lowest = std::max<std::size_t>(
      {segment_start_, pos > kMaxChainReach ? pos - kMaxChainReach : 0, offset});
  // The gap before pos, as WalkChain's first step finds it.
  if (run_end == 0) run_end = RunBefore(pos, offset, lowest);
  if (run_end == 0) return;
  const std::uint32_t gap_bits = one_byte_.bits_before[pos] - one_byte_.bits_before[run_end];
  // Only chains cheaper than this, up to run_end, make an offer within the limit.
  if (limit < gap_bits) return;
  const std::uint32_t below = limit == kUnreached ? kUnreached : limit - gap_bits + 1;

  const auto end32 = static_cast<std::uint32_t>(run_end);
  KnownChain& known = ChainSlot(offset, run_end, first_link);
  const bool valid = known.offset == offset && known.run_end == end32 && known.first_link == first_link &&
                     (known.lowest == lowest || known.looked_down_to >= lowest) &&
                     (known.cost != kUnreached || known.below >= below);
  if (!valid) {
    known = {offset, end32, static_cast<std::uint32_t>(lowest), 0, kUnreached, below, 0, ItemKind::kNormal, 0,
             static_cast<std::uint8_t>(first_link), 0};
    const ChainWalk walk = runs_ == Runs::kKnownRuns
                               ? WalkKnownChain(pos, run_end, offset, first_link, lowest, below, seen)
                               : WalkFreshChain(pos, offset, first_link, lowest);
    known.cost = walk.cost;
    known.start = walk.opening.start;
    known.kind = walk.opening.match.kind;
    known.from_slot = walk.opening.match.from_slot;
    known.link = static_cast<std::uint8_t>(walk.link);
    known.looked_down_to = walk.looked_down_to;
  }
  if (known.cost == kUnreached || known.cost >= below) return;
  Arrival best;
  best.cost = known.cost + gap_bits;
  best.r0 = offset;
  best.length = static_cast<std::uint32_t>(pos - known.start);
  best.kind = known.kind;
  best.from_slot = known.from_slot;
  best.gap = kChainGap;
  offers.push_back(best);
}

// Repeat chains whose offset the match finder never gives, because at every
// length some nearer offset matches as far. Such an offset matches the three
// bytes from pos and the two before the byte before it, but not the byte at
// pos - 1: earlier positions with the same five bytes around their own
// one-byte gap are looked up in the gap index, and each that differs in the
// byte before it is tried as a chain from the nearest run on.
void GapOffers::OfferChainsAcrossGap(std::size_t pos, OfferLimit limit, std::vector<Arrival>& offers) {
  // The gap index reads the three bytes before pos; a chain of one run and
  // its gap needs three bytes of the segment.
  if (pos + 3 > data_.size() || pos < 3 || pos - segment_start_ < 3) return;
  const std::uint8_t* const data = data_.data();
  for (const std::uint32_t candidate : gap_index_[GapHash(pos)]) {
    if (candidate == kNoPosition) break;
    if (candidate >= pos) continue;  // added by the last segment's overlap, parsed again now
    const std::size_t q = candidate;
    if (data[q - 1] == data[pos - 1] || data[q - 2] != data[pos - 2] || data[q - 3] != data[pos - 3] ||
        std::memcmp(data + q, data + pos, 3) != 0) {
      continue;
    }
    const auto offset = static_cast<std::uint32_t>(pos - q);
    OfferRepeatChain(pos, offset, 1, limit(offset), offers, 0, SeenBytes{});
  }
}

void GapOffers::AppendChainItems(std::size_t pos, const Arrival& arrival, std::vector<Item>& items) const {
  // Items last first: gaps, repeats, and the match that starts the chain.
  const std::size_t chain_start = pos - arrival.length;
  WalkChain(pos, arrival.r0, chain_start, [&](std::size_t run_start, std::size_t run_end, std::size_t gap_end) {
    for (std::size_t at = gap_end; at-- > run_end;) items.push_back(one_byte_.ItemAt(at));
    const bool opening = run_start <= chain_start;
    items.push_back(Item{opening ? arrival.kind : ItemKind::kRepeat, arrival.r0,
                         static_cast<std::uint32_t>(run_end - std::max(run_start, chain_start))});
    return !opening;
  });
}

}  // namespace apack::parse
