#include "apack/match_finder.h"

#include "apack/hash.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace apack {

MatchFinder::MatchFinder(std::span<const std::uint8_t> data, std::uint32_t nice_length, int max_depth,
                         std::size_t max_others)
    : data_(data),
      nice_length_(nice_length),
      max_depth_(max_depth),
      max_others_(max_others),
      tree_hash_bits_(std::clamp(static_cast<int>(std::bit_width(data.size())), 8, kMaxTreeHashBits)) {
  const std::size_t size = data.size();
  const std::size_t roots = std::size_t{1} << tree_hash_bits_;
  tables_.Reserve(roots + kPerPositionTables * size);
  std::uint32_t* const tables = &tables_[0];
  root_ = {tables, roots};
  // In this order: the first three are written for each position before
  // they are read, and until then hold LinkPairs' index.
  std::span<std::uint32_t>* const spans[kPerPositionTables] = {&smaller_, &larger_, &copy_length_, &previous_,
                                                               &longer_,  &copy_,   &run_};
  for (std::size_t k = 0; k < kPerPositionTables; ++k) *spans[k] = {tables + roots + k * size, size};
  // kNone is all ones in every byte: the roots, and the links a position may never get.
  static_assert(kNone == 0xFFFFFFFFu);
  std::memset(root_.data(), 0xFF, roots * sizeof(std::uint32_t));
  std::memset(longer_.data(), 0xFF, size * sizeof(std::uint32_t));
  std::memset(copy_.data(), 0xFF, size * sizeof(std::uint32_t));
  if (size > 0) {
    run_[size - 1] = 1;
    for (std::size_t pos = size - 1; pos-- > 0;) run_[pos] = data[pos] == data[pos + 1] ? run_[pos + 1] + 1 : 1;
  }
  LinkPairs({tables + roots, 3 * size});
  for (std::size_t pos = 0; pos < data.size(); pos += run_[pos]) {
    if (run_[pos] >= nice_length_ && pos + run_[pos] < data.size()) {
      run_ends_.push_back({static_cast<std::uint32_t>(pos + run_[pos]), run_[pos], kNone});
    }
  }
  if (!run_ends_.empty()) {
    run_end_head_.assign(256, kNone);
    next_run_end_ = run_ends_[0].end;
  }
}

MatchFinder::~MatchFinder() = default;

// previous_ for every position that starts two bytes: the pair's latest
// position so far, from a table by pair, in `scratch`. Where that has room
// for every pair (inputs of 21846 bytes or more) an entry per pair; a
// shorter input has fewer positions than pairs, so its table goes by a
// hash of the pair, each entry the pair (high half) and its latest position
// (low half; below 2^16 here), the collisions in the next free entries:
// more than a third of them stay free, and there is no 256 KiB table to
// clear for a parse of a few bytes.
void MatchFinder::LinkPairs(std::span<std::uint32_t> scratch) {
  const std::uint8_t* const data = data_.data();
  const std::size_t pairs = data_.size() < 2 ? 0 : data_.size() - 1;
  if (pairs == 0) return;
  constexpr std::size_t kPairs = std::size_t{1} << 16;
  std::uint32_t* const latest = scratch.data();
  if (scratch.size() >= kPairs) {
    std::memset(latest, 0xFF, kPairs * sizeof(std::uint32_t));
    for (std::size_t pos = 0; pos < pairs; ++pos) {
      std::uint32_t& entry = latest[std::size_t{data[pos]} << 8 | data[pos + 1]];
      previous_[pos] = entry;
      entry = static_cast<std::uint32_t>(pos);
    }
    return;
  }
  const int bits = static_cast<int>(std::bit_width(scratch.size())) - 1;
  const std::size_t mask = (std::size_t{1} << bits) - 1;
  std::memset(latest, 0xFF, (mask + 1) * sizeof(std::uint32_t));
  for (std::size_t pos = 0; pos < pairs; ++pos) {
    const std::uint32_t pair = std::uint32_t{data[pos]} << 8 | data[pos + 1];
    std::size_t at = HashKeys(bits, pair);
    while (latest[at] != kNone && latest[at] >> 16 != pair) at = (at + 1) & mask;
    previous_[pos] = latest[at] == kNone ? kNone : latest[at] & 0xFFFFu;
    latest[at] = pair << 16 | static_cast<std::uint32_t>(pos);
  }
}

// One search down the tree of a position's first three bytes, which makes
// the new position the tree's root and splits the old tree around it.
struct MatchFinder::Search {
  std::size_t pos;
  const std::uint8_t* current;  // the bytes at pos
  std::uint32_t max_length;
  std::uint32_t run;  // how many bytes from pos equal the first
  // The longest earlier run of one byte that a step along one can meet (see StepAlongRun).
  std::uint32_t run_limit;
  Match* matches;
  std::size_t count = 0;  // written to matches so far
  std::uint32_t node;     // the next node to visit
  // The links that take the next lesser and greater node; both halves of the
  // split tree share `*_length` bytes with the current suffix (none at first:
  // positions whose first bytes only share a hash meet here).
  std::uint32_t* smaller_link;
  std::uint32_t* larger_link;
  std::uint32_t smaller_length = 0;
  std::uint32_t larger_length = 0;
  std::uint32_t best_length = 1;
  // The node visited last and its length, and the free steps taken so far.
  std::uint32_t previous_node = kNone;
  std::uint32_t previous_length = 0;
  std::uint32_t run_steps = 0;
};

namespace {

// How many steps, up to `most`, go on along a run of `byte` from position
// `at`: step i goes from at - i to the position before it, where the link
// `next` of at - i leads there and the byte there is `byte`.
[[gnu::always_inline]] inline std::uint32_t StepsAlongRun(const std::uint8_t* data, const std::uint32_t* next,
                                                          std::uint32_t at, std::uint8_t byte, std::uint32_t most) {
  std::uint32_t steps = 0;
#if defined(__SSE2__)
  // Sixteen positions at a time, the nearest last: a mask of those whose
  // link and byte before them go on; its leading ones are the steps.
  const __m128i bytes = _mm_set1_epi8(static_cast<char>(byte));
  const __m128i lanes = _mm_setr_epi32(0, 1, 2, 3);
  const __m128i four = _mm_set1_epi32(4);
  while (steps < most && at - steps >= 16) {
    const std::uint32_t first = at - steps - 15;  // lane j: the step from first + j
    const std::uint32_t* const links = next + first;
    // Lane j of the k-th four: the position before first + 4k + j.
    const __m128i before0 = _mm_add_epi32(_mm_set1_epi32(static_cast<int>(first - 1)), lanes);
    const __m128i before1 = _mm_add_epi32(before0, four);
    const __m128i before2 = _mm_add_epi32(before1, four);
    const __m128i before3 = _mm_add_epi32(before2, four);
    const __m128i linked0 = _mm_cmpeq_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(links)), before0);
    const __m128i linked1 = _mm_cmpeq_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(links + 4)), before1);
    const __m128i linked2 = _mm_cmpeq_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(links + 8)), before2);
    const __m128i linked3 = _mm_cmpeq_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(links + 12)), before3);
    const __m128i linked = _mm_packs_epi16(_mm_packs_epi32(linked0, linked1), _mm_packs_epi32(linked2, linked3));
    const __m128i same = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + first - 1)), bytes);
    const auto stops = static_cast<std::uint32_t>(~_mm_movemask_epi8(_mm_and_si128(linked, same))) & 0xFFFFu;
    // The leading ones of the 16-bit mask: 16 where none stops.
    const auto taken = static_cast<std::uint32_t>(std::countl_zero(stops << 16 | 0x8000u));
    steps += taken;
    if (taken < 16) return std::min(steps, most);
  }
#endif
  while (steps < most && at - steps > 0 && next[at - steps] == at - steps - 1 && data[at - steps - 1] == byte) ++steps;
  return std::min(steps, most);
}

}  // namespace

// The search passes the positions of an earlier run of one byte one by one,
// nearest first, each a byte further back and matching one byte longer; such
// steps do not count against the depth (at most nice_length of them), or a
// run would use it up before the longer matches behind it. A step lands on
// such a run where the node is the position before the last one visited, one
// byte longer, and its run still shorter than ours. (Its byte is then ours:
// the last one matched ours for a byte or more, and this one's run reaches
// into it.)
[[gnu::always_inline]] inline bool MatchFinder::OnEarlierRun(const Search& search) const {
  const std::uint32_t node = search.node;
  return node + 1 == search.previous_node && search.previous_length > 0 &&
         run_[node] == search.previous_length + 1 && run_[node] < search.run_limit &&
         search.run_steps < nice_length_;
}

// Free steps along an earlier run: each lands on the next older position of
// the run, which matches exactly one byte further, so the byte that decides
// the side is the same one, the one after that run, and the search goes on
// to the same side; the link to it is already in place. Such steps only
// record the matches and follow the links: all the way at once, as far as
// the links go on along the run, its positions stay shorter than ours and
// the free steps last. Of them the first are written out while fewer than
// max_others are, then the records (from the first that reaches further
// than all before it, each one: they grow by a byte a step).
[[gnu::always_inline]] inline MatchFinder::Step MatchFinder::StepAlongRun(Search& search) {
  const bool to_larger = search.smaller_link == &larger_[search.previous_node];
  const std::uint32_t* const next = to_larger ? larger_.data() : smaller_.data();
  const std::uint32_t node = search.node;
  const std::uint32_t first_length = run_[node];
  const std::uint32_t most = std::min(search.run_limit - 1 - first_length, nice_length_ - 1 - search.run_steps);
  const std::uint32_t steps = StepsAlongRun(data_.data(), next, node, search.current[0], most);
  const std::uint32_t last_length = first_length + steps;
  const auto offset = static_cast<std::uint32_t>(search.pos - node);  // of the first; each step adds one
  std::uint32_t length = first_length;
  if (search.count < max_others_) {
    const auto written = static_cast<std::uint32_t>(std::min<std::size_t>(steps + 1, max_others_ - search.count));
    for (; length < first_length + written; ++length) {
      search.matches[search.count++] = {length, offset + (length - first_length)};
    }
  }
  for (length = std::max(length, search.best_length + 1); length <= last_length; ++length) {
    search.matches[search.count++] = {length, offset + (length - first_length)};
  }
  const std::uint32_t last = node - steps;
  if (last_length > search.best_length) {
    search.best_length = last_length;
    copy_[search.pos] = last;
  }
  search.run_steps += steps + 1;
  search.previous_node = last;
  search.previous_length = last_length;
  search.node = next[last];
  if (to_larger) {
    search.smaller_link = &larger_[last];
    search.smaller_length = last_length;
  } else {
    search.larger_link = &smaller_[last];
    search.larger_length = last_length;
  }
  return Step::kFree;
}

// Compares the node with the current suffix, records the match, and goes on
// to the side the first differing byte tells; or, at a match of max_length,
// takes the node's subtrees as the current position's and ends the search.
[[gnu::always_inline]] inline MatchFinder::Step MatchFinder::VisitNode(Search& search) {
  const std::uint32_t node = search.node;
  const std::uint8_t* const candidate = data_.data() + node;
  const std::uint8_t* const current = search.current;
  // Both halves of the tree around the path share their lengths with the
  // current suffix; and two suffixes that open with runs of one byte share
  // the shorter run, and no more when the runs differ in length.
  std::uint32_t known = std::min(search.smaller_length, search.larger_length);
  bool exact = false;
  if (candidate[0] == current[0]) {
    const std::uint32_t node_run = run_[node];
    known = std::max(known, std::min(node_run, search.run_limit));
    exact = node_run != search.run;
  }
  const std::uint32_t length = exact ? known : ExtendMatch(candidate, current, known, search.max_length);
  Step step = Step::kCounted;
  if (node + 1 == search.previous_node && length == search.previous_length + 1 &&
      search.run_steps < nice_length_) {
    step = Step::kFree;
    ++search.run_steps;
  }
  search.previous_node = node;
  search.previous_length = length;
  if (length >= 2 && (search.count < max_others_ || length > search.best_length)) {
    search.matches[search.count++] = {length, static_cast<std::uint32_t>(search.pos - node)};
  }
  if (length > search.best_length) {
    search.best_length = length;
    copy_[search.pos] = node;
    if (length == search.max_length) {
      copy_length_[search.pos] = length;
      if (search.max_length == nice_length_) longer_[search.pos] = node;
      // Order beyond max_length is unknown: take the node's subtrees as ours.
      *search.smaller_link = smaller_[node];
      *search.larger_link = larger_[node];
      return Step::kDone;
    }
  }
  if (candidate[length] < current[length]) {
    *search.smaller_link = node;
    search.smaller_link = &larger_[node];
    search.node = larger_[node];
    search.smaller_length = length;
  } else {
    *search.larger_link = node;
    search.larger_link = &smaller_[node];
    search.node = smaller_[node];
    search.larger_length = length;
  }
  return step;
}

std::size_t MatchFinder::FindAndInsert(std::size_t pos, Match* matches) {
  const std::size_t size = data_.size();
  if (pos == next_run_end_) ChainRunEnd();
  if (pos + 3 > size) return 0;  // no tree entry for fewer than three bytes
  const std::uint8_t* const current = data_.data() + pos;

  // The root the search a few positions on opens with, asked for now: the
  // table is too large to stay in cache beside the parse's arrivals, and
  // its keys are the data's bytes.
  if (pos + kPrefetchAhead + 3 <= size) {
    const std::uint8_t* const ahead = current + kPrefetchAhead;
    __builtin_prefetch(&root_[HashKeys(tree_hash_bits_, std::uint32_t{ahead[0]} << 16 |
                                                            std::uint32_t{ahead[1]} << 8 | ahead[2])]);
  }
  const std::uint32_t first_three =
      std::uint32_t{current[0]} << 16 | std::uint32_t{current[1]} << 8 | current[2];
  const std::size_t key = HashKeys(tree_hash_bits_, first_three);
  const auto max_length = static_cast<std::uint32_t>(std::min<std::size_t>(nice_length_, size - pos));
  const std::uint32_t run = run_[pos];
  Search search{pos, current, max_length, run, std::min(run, max_length), matches, 0, root_[key],
                &smaller_[pos], &larger_[pos]};
  root_[key] = static_cast<std::uint32_t>(pos);
  // Steps along an earlier run of one byte do not count against the depth.
  for (int depth = max_depth_; search.node != kNone && depth > 0;) {
    const Step step = OnEarlierRun(search) ? StepAlongRun(search) : VisitNode(search);
    if (step == Step::kDone) return search.count;
    if (step == Step::kCounted) --depth;
  }
  *search.smaller_link = kNone;
  *search.larger_link = kNone;
  copy_length_[pos] = search.best_length;
  return search.count;
}

std::size_t MatchFinder::FindNearby(std::size_t pos, Match* matches, std::size_t max_count,
                                   std::uint32_t max_length) const {
  const std::size_t size = data_.size();
  if (pos + 2 > size) return 0;
  const std::uint8_t* const current = data_.data() + pos;
  const auto limit = static_cast<std::uint32_t>(std::min<std::size_t>({nice_length_, max_length, size - pos}));
  const std::uint32_t run = run_[pos];
  const std::uint32_t run_here = std::min(run, limit);
  std::uint64_t first_word = 0;
  if (limit >= 8) std::memcpy(&first_word, current, 8);
  std::size_t count = 0;
  for (std::uint32_t node = previous_[pos]; node != kNone && count < max_count; node = previous_[node]) {
    const std::uint8_t* const candidate = data_.data() + node;
    std::uint32_t length = 0;
    if (limit < 8) {
      length = ExtendMatch(candidate, current, 2, limit);
    } else if (const std::uint32_t differ = FirstDifference(candidate, first_word); differ < 8) {
      length = differ;
    } else {
      // Eight bytes alike, both open with a run of one byte (of one byte
      // each where the first two differ) as long, or both with one of eight
      // or more: as long, they match at least as far, else as far as the
      // shorter.
      const std::uint32_t node_run = run_[node];
      length = node_run != run ? std::min(node_run, run_here) : ExtendMatch(candidate, current, std::max(run_here, 8u), limit);
    }
    matches[count++] = {length, static_cast<std::uint32_t>(pos - node)};
  }
  return count;
}

}  // namespace apack

namespace apack {

std::size_t MatchFinder::FindCopies(std::size_t pos, Match* matches, std::size_t max_count,
                                   std::uint32_t min_length, std::uint32_t edited_min_length) const {
  const std::size_t size = data_.size();
  if (pos >= size || copy_[pos] == kNone) return 0;
  const auto max_length = static_cast<std::uint32_t>(std::min<std::size_t>(nice_length_, size - pos));
  // Where pos's longest match is shorter, no older copy reaches min_length
  // either (the search passed the longest it could find): on data with few
  // long matches most positions end here, without the walk's cache misses.
  // Where it ends at an edit of one or two bytes instead (two bytes after
  // them match again: a changed byte, or a changed address in code),
  // shorter copies down to edited_min_length are looked for.
  const std::uint8_t* const here = data_.data() + pos;
  const std::uint8_t* const longest = data_.data() + copy_[pos];
  const std::uint32_t found_length = copy_length_[pos];
  const std::uint32_t longest_length = std::min(found_length, min_length);
  if (longest_length < min_length) {
    auto resumes_after = [&](std::size_t gap) {
      const std::size_t resumed = std::size_t{longest_length} + gap;
      return pos + resumed + 2 <= size && here[resumed] == longest[resumed] && here[resumed + 1] == longest[resumed + 1];
    };
    if (longest_length < edited_min_length || longest_length == max_length ||
        !(resumes_after(1) || resumes_after(2) || resumes_after(3))) {
      return 0;
    }
    min_length = edited_min_length;
  }
  // Along the links each length is known from the last two where they
  // differ: where pos matches the last link as far as L (up to max_length)
  // and that one matched the next as far as M (up to its own limit, which is
  // no lower), pos and the next share min(L, M) bytes, and no more when L and
  // M differ (the next byte of one pair differs and of the other is equal).
  std::size_t count = 0;
  std::size_t steps = 0;
  std::uint32_t length = found_length;
  for (std::uint32_t link = copy_[pos], node = copy_[link]; node != kNone && count < max_count && steps < kCopySteps;
       link = node, node = copy_[node], ++steps) {
    const std::uint32_t linked = copy_length_[link];
    length = linked != length ? std::min(linked, length)
                              : ExtendMatch(data_.data() + node, here, length, max_length);
    if (length >= min_length) matches[count++] = {length, static_cast<std::uint32_t>(pos - node)};
  }
  return count;
}

void MatchFinder::ChainRunEnd() {
  RunEnd& entry = run_ends_[chained_];
  std::uint32_t& head = run_end_head_[data_[entry.end - 1]];
  entry.previous = head;
  head = static_cast<std::uint32_t>(chained_);
  ++chained_;
  next_run_end_ = chained_ < run_ends_.size() ? run_ends_[chained_].end : SIZE_MAX;
}

// A match from inside a run goes past the run's end only at an offset whose
// earlier run ends at the same distance back (a longer run there ends the
// match with ours, a shorter one ends it before) and is at least as long as
// ours from pos; so any such run, even one followed by another byte, copies
// the whole run with the nearest offset that does.
std::size_t MatchFinder::FindAfterRun(std::size_t pos, Match* matches, std::size_t max_count) const {
  const std::uint8_t* const data = data_.data();
  const std::size_t size = data_.size();
  const std::uint32_t run = run_[pos];
  const std::size_t run_end = pos + run;
  std::size_t count = 0;
  std::uint32_t first_offset = 0;
  if (const std::uint32_t first = longer_[pos]; first != kNone && count < max_count) {
    first_offset = static_cast<std::uint32_t>(pos - first);
    matches[count++] = {ExtendMatch(data + first, data + pos, nice_length_, static_cast<std::uint32_t>(size - pos)),
                        first_offset};
  }
  if (run_end_head_.empty() || count == max_count) return count;
  const std::uint8_t byte = data[pos];
  const std::uint8_t after = data[run_end];
  const auto compare_limit = static_cast<std::uint32_t>(std::min<std::size_t>(kRunEndCompared, size - run_end));
  // The best so far, longest first, the nearer first among equals. The
  // nearest copy of the whole run is kept in any case (when the first does
  // not copy it): a cheap offset for a match that stops where the run does.
  Match* const best = matches + count;
  const std::size_t room = max_count - count;
  std::size_t kept = 0;
  std::size_t steps = 0;
  Match nearest_whole{0, 0};
  bool whole_kept = count > 0 && matches[0].length >= run;
  for (std::uint32_t k = run_end_head_[byte]; k != kNone && steps < kRunEndSteps;
       k = run_ends_[k].previous, ++steps) {
    const RunEnd& entry = run_ends_[k];
    // A parse that looks again at positions it passed before (the stretch
    // two segments share) finds the runs chained since: ours, and any after
    // it, are no copy of ours.
    if (entry.end >= run_end || entry.length < run) continue;
    const auto offset = static_cast<std::uint32_t>(run_end - entry.end);
    if (offset == first_offset) continue;
    const std::uint32_t length =
        data[entry.end] != after ? run : run + ExtendMatch(data + entry.end, data + run_end, 1, compare_limit);
    if (nearest_whole.offset == 0) nearest_whole = {length, offset};
    if (kept == room && length <= best[kept - 1].length) continue;
    std::size_t at = kept < room ? kept++ : room - 1;
    for (; at > 0 && best[at - 1].length < length; --at) best[at] = best[at - 1];
    best[at] = {length, offset};
  }
  // Evicted only by longer ones, it goes last.
  if (!whole_kept && nearest_whole.offset != 0) {
    for (std::size_t k = 0; k < kept && !whole_kept; ++k) whole_kept = best[k].offset == nearest_whole.offset;
    if (!whole_kept) best[kept < room ? kept++ : room - 1] = nearest_whole;
  }
  // Those compared up to the limit may run on further.
  for (std::size_t k = 0; k < kept; ++k) {
    if (best[k].length == run + compare_limit) {
      best[k].length = ExtendMatch(data + pos - best[k].offset, data + pos, best[k].length,
                                   static_cast<std::uint32_t>(size - pos));
    }
  }
  return count + kept;
}

std::size_t MatchFinder::FindLonger(std::size_t pos, Match* matches, std::size_t max_count) const {
  const std::size_t size = data_.size();
  if (run_[pos] >= nice_length_ && pos + run_[pos] < size) return FindAfterRun(pos, matches, max_count);
  std::size_t count = 0;
  // Each link shares nice_length bytes with the one before it, so all share
  // them with pos. Along an earlier run of one byte the links step one byte
  // back at a time, each matching a byte further: of those only the last
  // (the run's start) is worth a look, and the steps cost no compares (at
  // most kMaxRunSteps of them per call).
  constexpr std::size_t kMaxRunSteps = 1 << 14;
  std::size_t run_steps = 0;
  for (std::uint32_t node = longer_[pos]; node != kNone && count < max_count; node = longer_[node]) {
    if (count > 0) {
      while (longer_[node] != kNone && longer_[node] + 1 == node && run_steps < kMaxRunSteps) {
        node = longer_[node];
        ++run_steps;
      }
    }
    const std::uint32_t length = ExtendMatch(data_.data() + node, data_.data() + pos, nice_length_,
                                             static_cast<std::uint32_t>(size - pos));
    matches[count++] = {length, static_cast<std::uint32_t>(pos - node)};
  }
  return count;
}

}  // namespace apack
