// Binary-tree match finder: for each position in turn, every length it can
// reach with the nearest offset that reaches it (internal to apack_lib).
#pragma once

#include <cstddef>
#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "apack/large_buffer.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace apack {

// How many of the eight bytes at `a` come before the first that differs
// from its byte in `word` (read from memory as eight bytes): 8 if none.
inline std::uint32_t FirstDifference(const std::uint8_t* a, std::uint64_t word) {
  std::uint64_t x = 0;
  std::memcpy(&x, a, 8);
  const std::uint64_t diff = x ^ word;
  if (diff == 0) return 8;
  if constexpr (std::endian::native == std::endian::little) {
    return static_cast<std::uint32_t>(std::countr_zero(diff)) / 8;
  } else {
    return static_cast<std::uint32_t>(std::countl_zero(diff)) / 8;
  }
}

// How many bytes from `length` on are equal at a and b, counting up to `limit`;
// returns length + that. Compares eight bytes at a time, and past the first
// eight sixteen at a time (SSE2; most matches end within the first eight).
[[gnu::always_inline]] inline std::uint32_t ExtendMatch(const std::uint8_t* a, const std::uint8_t* b,
                                                        std::uint32_t length, std::uint32_t limit) {
#if defined(__SSE2__)
  bool sixteen = false;
#endif
  while (length + 8 <= limit) {
#if defined(__SSE2__)
    if (sixteen && length + 16 <= limit) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + length));
      const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + length));
      const auto differ = ~static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, y)));  // never 0
      if ((differ & 0xFFFFu) != 0) return length + static_cast<std::uint32_t>(std::countr_zero(differ));
      length += 16;
      continue;
    }
    sixteen = true;
#endif
    std::uint64_t x = 0;
    std::uint64_t y = 0;
    std::memcpy(&x, a + length, 8);
    std::memcpy(&y, b + length, 8);
    if (const std::uint64_t diff = x ^ y; diff != 0) {
      if constexpr (std::endian::native == std::endian::little) {
        return length + static_cast<std::uint32_t>(std::countr_zero(diff)) / 8;
      } else {
        return length + static_cast<std::uint32_t>(std::countl_zero(diff)) / 8;
      }
    }
    length += 8;
  }
  while (length < limit && a[length] == b[length]) ++length;
  return length;
}

struct Match {
  std::uint32_t length;
  std::uint32_t offset;
};

class MatchFinder {
 public:
  // Lengths are looked for up to `nice_length`; a search visits at most
  // `max_depth` tree nodes. Of the positions a search passes that do not
  // reach further than all nearer ones, only the first `max_others` are
  // written out (the records all are).
  MatchFinder(std::span<const std::uint8_t> data, std::uint32_t nice_length, int max_depth,
              std::size_t max_others = SIZE_MAX);
  ~MatchFinder();
  MatchFinder(const MatchFinder&) = delete;
  MatchFinder& operator=(const MatchFinder&) = delete;

  // Adds position `pos` (every position once, in order from 0) and writes to
  // `matches` the earlier positions its search passed, nearest first, each
  // with its match length (2 to nice_length): every one that reaches further
  // than all before it (a record), and the others until max_others entries
  // are written. Each record length of 3 or more comes with the nearest
  // offset that reaches it (2-byte matches are FindNearby's). Returns how
  // many were written (at most max_depth + nice_length: steps along an
  // earlier run of one byte do not count against the depth).
  std::size_t FindAndInsert(std::size_t pos, Match* matches);

  // After FindAndInsert(pos): the `max_count` nearest earlier positions that
  // share pos's first two bytes, nearest first, with their match lengths
  // (up to nice_length and `max_length`, at least 2: a caller that has no
  // use for longer ones saves counting them). They give the offsets a later
  // repeat match may want.
  std::size_t FindNearby(std::size_t pos, Match* matches, std::size_t max_count,
                         std::uint32_t max_length = UINT32_MAX) const;

  // After FindAndInsert(pos) found a match of nice_length: up to `max_count`
  // earlier positions that match at least as far, the one it found first
  // and then others. Their lengths are counted to the end of the data: of
  // two matches beyond nice_length the tree cannot tell the longer, and a
  // farther offset often runs on further.
  // - When pos starts a run of one byte of nice_length or more (or is inside
  //   one), the others are the offsets that copy the whole run and go on
  //   past its end: those of the earlier runs of that byte, at least as long
  //   as ours from pos, that end at the same distance. They come longest
  //   first (counting up to kRunEndCompared bytes past the run's end), the
  //   nearest first among equals, down to the nearest that copies only the
  //   run; of the earlier runs of that byte, the latest kRunEndSteps of
  //   nice_length or more are looked at.
  // - Otherwise they are each one's own nice_length match found when it was
  //   added, and so on (nearer ones are usually first, but not always),
  //   passing over the positions inside an earlier run of one byte to its
  //   start.
  // It may be asked again for a position after later ones were added, and
  // then answers as it did (the parse goes over the stretch shared by two
  // segments twice).
  std::size_t FindLonger(std::size_t pos, Match* matches, std::size_t max_count) const;

  // After FindAndInsert(pos): older copies of the bytes at pos, up to
  // `max_count` of them that match at least `min_length` (with their
  // lengths, up to nice_length): the position of pos's longest match found
  // its own longest match when it was added, that one its own, and so on;
  // the first link (the tree's own answer) is left out, and at most
  // kCopySteps links are followed. Where a bank repeats with edits, the
  // copy that goes on past the next edit is often an older one, which the
  // tree does not pass: it only tells the nearest offset for each length.
  // Where pos's longest match is shorter than `min_length` but ends at an
  // edit of one or two bytes (the two after them match again), the copies of
  // `edited_min_length` or more instead: the one that goes on past the edit
  // furthest is often an older one too.
  std::size_t FindCopies(std::size_t pos, Match* matches, std::size_t max_count, std::uint32_t min_length,
                         std::uint32_t edited_min_length) const;
  std::size_t FindCopies(std::size_t pos, Match* matches, std::size_t max_count, std::uint32_t min_length) const {
    return FindCopies(pos, matches, max_count, min_length, min_length);
  }
  static constexpr std::size_t kCopySteps = 24;

  // How many earlier runs FindLonger compares past their end, and how far.
  // Code islands in long fill need a few dozen runs back (with 8, the
  // benchmark's fill blocks lose 18 bytes; 256 and 4096 find nothing more);
  // a copy that still matches 1024 bytes past the run is long enough to be
  // taken whole, whichever of those goes on further.
  static constexpr std::size_t kRunEndSteps = 64;
  static constexpr std::uint32_t kRunEndCompared = 1024;

 private:
  static constexpr std::uint32_t kNone = 0xFFFFFFFFu;
  static constexpr int kMaxTreeHashBits = 17;
  // How far ahead FindAndInsert asks for the table entries of a later search.
  static constexpr std::size_t kPrefetchAhead = 2;
  std::span<const std::uint8_t> data_;
  const std::uint32_t nice_length_;
  const int max_depth_;
  const std::size_t max_others_;
  const int tree_hash_bits_;  // fewer for small inputs: less table to clear
  // One tree per hash of the first three bytes, ordered by the bytes from
  // the first on; each node is younger than everything below it, so the path
  // a search takes passes the nearest earlier position for every match
  // length of 3 or more. (Three bytes, not two: the trees of common byte
  // pairs grow deep, and two-byte matches only pay at small offsets.)
  std::span<std::uint32_t> root_;
  // The tables with an entry per position (these and the roots, one after
  // another in one allocation: a few huge pages where the system gives them
  // rather than hundreds of first-touch faults).
  static constexpr std::size_t kPerPositionTables = 7;
  LargeBuffer<std::uint32_t> tables_;
  std::span<std::uint32_t> smaller_;   // subtree of lesser suffixes
  std::span<std::uint32_t> larger_;    // subtree of greater suffixes
  std::span<std::uint32_t> previous_;  // the last position before it with the same two bytes
  std::span<std::uint32_t> longer_;    // where its nice_length match was, if any
  std::span<std::uint32_t> run_;       // how many bytes from it equal it
  std::span<std::uint32_t> copy_;      // where its longest match was, if any
  std::span<std::uint32_t> copy_length_;  // and how long (up to nice_length and the data's end)

  // The runs of one byte of nice_length or more (none reaching the end of
  // the data), by where they end (the first byte after them), in order.
  // Those that end by the latest added position are chained per byte,
  // latest first. Few: at most one per nice_length bytes of input.
  struct RunEnd {
    std::uint32_t end;       // the first position after the run
    std::uint32_t length;    // the whole run's length
    std::uint32_t previous;  // the chained entry before it of the same byte, or kNone
  };
  // FindAndInsert's search and its steps: one along an earlier run of one
  // byte is free, one that compares a node counts against the depth.
  struct Search;
  enum class Step { kCounted, kFree, kDone };
  bool OnEarlierRun(const Search& search) const;
  Step StepAlongRun(Search& search);
  Step VisitNode(Search& search);

  void LinkPairs(std::span<std::uint32_t> scratch);
  void ChainRunEnd();
  std::size_t FindAfterRun(std::size_t pos, Match* matches, std::size_t max_count) const;
  std::vector<RunEnd> run_ends_;
  std::vector<std::uint32_t> run_end_head_;  // per byte; empty without runs
  std::size_t chained_ = 0;                  // how many of run_ends_ are chained
  std::size_t next_run_end_ = SIZE_MAX;      // where the first unchained one ends
};

}  // namespace apack
