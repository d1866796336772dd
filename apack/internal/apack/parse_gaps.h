// The offers of the optimal parse that reach back over one-byte items
// (internal to apack_lib): a match that ends a few literals or single bytes
// before a position, and whole repeat chains "match, gap, repeat, gap, ...,
// repeat, gap". Both leave at the position an R0 that a repeat there wants
// but that no arrival may hold: its offset is seldom the nearest one for any
// length, so the match that set it was never tried, or its arrival dropped
// out of the slots while the one-byte items were passed.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "apack/hash.h"
#include "apack/items.h"
#include "apack/large_buffer.h"
#include "apack/match_finder.h"
#include "apack/parse_arrivals.h"

namespace apack::parse {

// A repeat chain's gaps are at most this many one-byte items long (a longer
// gap costs more than a fresh match saves, most of the time), its matches
// up to kMaxGapMatch bytes (lengths beyond it change the price by a bit or
// two at most).
inline constexpr std::uint32_t kMaxGap = 8;
inline constexpr std::uint32_t kMaxGapMatch = 32;
// A single repeat may pick up an offset last used up to this many one-byte
// items back (OfferAcrossGap). Longer than a chain's gaps: on near-random
// data an offset from 1280 on is kept for a repeat of two bytes, which
// nothing else there can code, and over a dozen literals the arrival that
// holds it is pushed out of the slots by the cheaper ones of the short
// matches in between. One lookup per offset, so the reach costs little.
inline constexpr std::uint32_t kMaxAcrossGap = 16;

// The dearest arrival with a given R0 that the parse could still keep at a
// position (kUnreached: any): offers dearer than that are not made. A
// reference to the parse's own rule, called once per offset.
class OfferLimit {
 public:
  OfferLimit() = default;
  template <typename Rule>
  explicit OfferLimit(const Rule& rule)
      : rule_(&rule),
        call_([](const void* r, std::uint32_t r0) -> std::uint32_t { return (*static_cast<const Rule*>(r))(r0); }) {}
  std::uint32_t operator()(std::uint32_t r0) const { return call_ == nullptr ? kUnreached : call_(rule_, r0); }

 private:
  const void* rule_ = nullptr;
  std::uint32_t (*call_)(const void*, std::uint32_t) = nullptr;
};

class GapOffers {
 public:
  // How the runs a gap offer or a chain meets are found: remembered (kKnownRuns,
  // what the parse uses), or read from the data afresh each time (kFreshRuns,
  // the plain walk: what the remembered runs must always agree with).
  enum class Runs { kKnownRuns, kFreshRuns };
  GapOffers(std::span<const std::uint8_t> data, const OneByteItems& one_byte, Runs runs = Runs::kKnownRuns);

  // A new segment starts at `start`: prices now count from there.
  void StartSegment(std::size_t start, std::size_t end);
  // The cheapest arrivals at `pos`, once it is expanded (every match the
  // offers price starts at such a position).
  void SetCheapest(std::size_t pos, const Cheapest& cheapest) {
    cheapest_[pos - segment_start_] = cheapest;
    const std::uint32_t cost = std::min(cheapest.cost[0], cheapest.cost[1]);
    std::uint32_t& block = cheapest_in_block_[(pos - segment_start_) >> kBlockBits];
    block = std::min(block, cost);
    std::uint32_t& wide_block = cheapest_in_wide_block_[(pos - segment_start_) >> kWideBlockBits];
    wide_block = std::min(wide_block, cost);
    since_lowest_count_ = 0;
  }

  // Appends to `offers` the arrivals at `pos` that end a match across a gap
  // or a chain, at the finder's offsets `matches` (the first `tree_count`
  // from the tree search, in its order) and at offsets the gap index gives.
  // The positions before `pos` must all be expanded.
  // Offers dearer than `limit` allows for their R0 are left out (under
  // Runs::kFreshRuns, none: the plain walk offers all).
  void Collect(std::size_t pos, std::span<const Match> matches, std::size_t tree_count, OfferLimit limit,
               std::vector<Arrival>& offers);
  void Collect(std::size_t pos, std::span<const Match> matches, std::size_t tree_count,
               std::vector<Arrival>& offers) {
    Collect(pos, matches, tree_count, OfferLimit(), offers);
  }
  // Adds `pos` to the gap index; every position once, in order.
  void Insert(std::size_t pos);

  // Appends, last first, the items of the chain that `arrival` at `pos` ends.
  void AppendChainItems(std::size_t pos, const Arrival& arrival, std::vector<Item>& items) const;

 private:
  // The cheapest match item of `length` at `offset` that starts from the
  // arrivals at `start` (a short match where one fits, else a normal match
  // from either LWM): its cost up to its end, kUnreached if none can.
  struct MatchStart {
    std::uint32_t cost = kUnreached;
    ItemKind kind = ItemKind::kNormal;
    std::uint8_t from_slot = 0;
  };
  MatchStart PriceMatchFrom(std::size_t start, std::uint32_t offset, std::uint32_t length) const;
  // A match that ends a run of a chain, or the bytes before a gap: where it
  // starts, and its price.
  struct Opening {
    std::uint32_t start = 0;
    MatchStart match;
  };
  Opening CheapestOpening(std::uint32_t offset, std::size_t run_start, std::size_t run_end);

  void OfferAcrossGap(std::size_t pos, std::span<const Match> matches, std::size_t tree_count,
                      OfferLimit limit, std::vector<Arrival>& offers);
  // What OfferAcrossGap read of the bytes before `pos` at an offset: bit i
  // set when the byte at pos - 1 - i equals the one the offset before it,
  // for i < 32; a 0 bit also where the byte lies below the segment's start
  // or the offset (where no run may start). pos 0: nothing read.
  struct SeenBytes {
    std::size_t pos = 0;
    std::uint32_t equal = 0;
  };
  // `run_end`: where the run before the gap before pos ends, if the caller
  // knows (0: found here).
  void OfferRepeatChain(std::size_t pos, std::uint32_t offset, int first_link, std::uint32_t limit,
                        std::vector<Arrival>& offers, std::size_t run_end, const SeenBytes& seen);
  void OfferChainsAcrossGap(std::size_t pos, OfferLimit limit, std::vector<Arrival>& offers);
  std::size_t RunStart(std::size_t q, std::uint32_t offset, std::size_t lowest) const;
  std::size_t RunBefore(std::size_t gap_end, std::uint32_t offset, std::size_t lowest) const;
  struct ChainWalk {
    std::uint32_t cost = kUnreached;
    Opening opening;
    int link = 0;                      // the run the opening ends, 1 the nearest
    std::uint32_t looked_down_to = 0;  // as KnownChain's
  };
  // How far down a walk that visited runs down to `last_run_start` may have
  // read: below that run it looks for the gap before it, stepping down at most
  // kMaxGap bytes and checking the two bytes below each step (RunBefore's
  // words read no further), so kMaxGap + 2 bytes below the run; the margin
  // keeps three bytes more than that.
  static std::uint32_t LookedDownTo(std::size_t last_run_start) {
    constexpr std::size_t kMargin = kMaxGap + 2 + 3;
    return last_run_start >= kMargin ? static_cast<std::uint32_t>(last_run_start - kMargin) : 0;
  }
  ChainWalk WalkFreshChain(std::size_t pos, std::uint32_t offset, int first_link, std::size_t lowest);
  ChainWalk WalkKnownChain(std::size_t pos, std::size_t run_end, std::uint32_t offset, int first_link,
                           std::size_t lowest, std::uint32_t below, const SeenBytes& seen);
  bool NoneCheaperBelow(std::size_t end, std::uint32_t offset, std::size_t lowest,
                        const std::uint32_t* cheapest_since_lowest, std::uint64_t more, std::uint32_t best) const;
  template <typename Visit>
  void WalkChain(std::size_t pos, std::uint32_t offset, std::size_t lowest, Visit&& visit) const;

  std::span<const std::uint8_t> data_;
  const OneByteItems& one_byte_;
  const Runs runs_;
  std::size_t segment_start_ = 0;
  // The tables below that hold for one segment, in one arena.
  TableArena segment_tables_;
  std::span<Cheapest> cheapest_;  // per position of the segment
  // The cheapest arrival in each block of 1 << kBlockBits positions of the
  // segment, of those expanded so far: a lower bound on any match that
  // starts in a few blocks, read before it is priced.
  static constexpr int kBlockBits = 3;
  std::span<std::uint32_t> cheapest_in_block_;
  // The same for blocks of 1 << kWideBlockBits positions, for the bound on
  // all that a chain walk may still meet.
  static constexpr int kWideBlockBits = 6;
  std::span<std::uint32_t> cheapest_in_wide_block_;
  std::uint64_t CheapestFrom(std::size_t first, std::size_t last) const;
  // Per wide block from `lowest_block` up to `top_block`, the cheapest
  // arrival from there down to lowest_block's: the chain walks' bound, kept
  // for the other walks until a position is expanded (most at a position
  // share their lower bound).
  static constexpr std::size_t kSinceLowestBlocks = 10;
  const std::uint32_t* SinceLowest(std::size_t lowest_block, std::size_t top_block);
  std::array<std::uint32_t, kSinceLowestBlocks> since_lowest_{};
  std::size_t since_lowest_block_ = 0;
  std::size_t since_lowest_count_ = 0;  // entries that hold

  // CheapestOpening's answers for the starts near a run's end.
  struct KnownOpening {
    std::uint32_t price_class = 0;  // what of the offset the prices depend on; 0: an empty entry
    std::uint32_t run_end = 0;
    std::uint32_t enumerated = 0;  // lengths 2..enumerated were tried
    Opening opening;
  };
  // At most 16 Ki entries (384 KiB): most runs are met again within a few hundred
  // positions, by then fewer would have been overwritten.
  static constexpr int kOpeningHashBits = 14;
  int opening_hash_bits_ = kOpeningHashBits;  // fewer for short segments
  std::span<KnownOpening> openings_;

  // OfferRepeatChain's answers by the end of the chain's nearest run: the
  // positions in and just after the gap behind that run walk the same chain,
  // and their offers differ only by the bits of that gap. An answer holds
  // for another walk from the same run end while the walk's lower bound
  // stays where it was, or below where the walk looked; and a walk that
  // looked only for chains below a bound and found none answers only for
  // bounds no higher (a chain it found is the cheapest there is).
  struct KnownChain {
    std::uint32_t offset = 0;  // 0: an empty entry
    std::uint32_t run_end = 0;
    std::uint32_t lowest = 0;        // the walk's lower bound
    std::uint32_t looked_down_to = 0;  // no byte below this was read
    std::uint32_t cost = kUnreached;   // the best chain's cost up to run_end's gap
    std::uint32_t below = kUnreached;  // the walk looked only for chains cheaper than this
    std::uint32_t start = 0;           // where its opening match starts
    ItemKind kind = ItemKind::kNormal;
    std::uint8_t from_slot = 0;
    std::uint8_t first_link = 0;
    std::uint8_t link = 0;  // the run its opening ends, 1 the one that ends at run_end
  };
  KnownChain& ChainSlot(std::uint32_t offset, std::size_t run_end, int first_link) {
    const auto end32 = static_cast<std::uint32_t>(run_end);
    return chains_[HashKeys(std::countr_zero(chains_.size()), offset, end32, static_cast<std::uint32_t>(first_link))];
  }
  // 4 Ki entries (128 KiB): a run end is met again within a dozen positions.
  static constexpr int kChainHashBits = 12;
  std::span<KnownChain> chains_;

  // A run of two or more bytes equal to the ones `offset` before them, by its
  // end: the gap offers at the positions after it and every chain walk that
  // passes it ask the same of it, and the answers depend on the data and on
  // the final prices before its end only. Where it starts (no lower than the
  // segment's start or the offset: a walk's own lower bound clips it
  // further), its cheapest opening from that start, and the end of the run
  // before it across a gap of 1..kMaxGap bytes (0: none).
  struct KnownRun {
    std::uint32_t offset = 0;  // 0: an empty entry
    std::uint32_t end = 0;
    std::uint32_t start = 0;
    std::uint32_t previous_end = 0;
    // Bits from previous_end to the end: the gap, and this run as a repeat.
    std::uint32_t step_bits = 0;
    // No opening from the start costs less (kUnreached: none is reached).
    std::uint32_t least_opening = kUnreached;
    bool priced = false;  // opening holds
    Opening opening;
  };
  // The run at `offset` that ends at `end` (bytes end - 2 and end - 1 equal,
  // end - 2 no lower than the segment's start and the offset).
  KnownRun& RunAt(std::uint32_t offset, std::size_t end, const SeenBytes& seen) {
    const auto end32 = static_cast<std::uint32_t>(end);
    KnownRun& run = known_runs_[HashKeys(run_hash_bits_, offset, end32)];
    if (run.offset != offset || run.end != end32) FindRun(offset, end32, seen, run);
    return run;
  }
  void FindRun(std::uint32_t offset, std::uint32_t end, const SeenBytes& seen, KnownRun& run);
  const Opening& OpeningOf(KnownRun& run) {
    if (!run.priced) {
      run.opening = CheapestOpening(run.offset, run.start, run.end);
      run.priced = true;
    }
    return run.opening;
  }
  // Up to 32 Ki entries (1.25 MiB), fewer for short segments: most runs are
  // asked for again within a few hundred positions, and eight times as many
  // entries found hardly any more on sparse tiles.
  static constexpr int kRunHashBits = 15;
  std::span<KnownRun> known_runs_;  // empty under Runs::kFreshRuns
  int run_hash_bits_ = 0;

  // The gap index: per hash of the two bytes before the byte before a
  // position and the three from it on, the latest kGapIndexWays positions,
  // newest first (see OfferChainsAcrossGap). A bucket, not a hash chain: one
  // memory access per look-up. (Gaps of two bytes cost more time than they
  // won.)
  // 4 Ki buckets of 4 (64 KiB, in cache): a chain whose offset only this
  // index finds has its last run among the latest few with those bytes.
  static constexpr int kGapIndexHashBits = 12;
  static constexpr int kGapIndexWays = 4;
  static constexpr std::uint32_t kNoPosition = 0xFFFFFFFFu;
  using GapBucket = std::array<std::uint32_t, kGapIndexWays>;
  std::vector<GapBucket> gap_index_;
  std::uint32_t GapHash(std::size_t pos) const;
};

}  // namespace apack::parse
