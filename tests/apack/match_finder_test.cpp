// The match finder's contract, checked against a search of every earlier
// position: for each position, every length from 3 up to the longest match
// (at most the nice length) comes with the nearest offset that reaches it;
// the nearby list holds the nearest positions with the same first two bytes;
// the longer list holds offsets that match at least the nice length, and
// from a run of one byte that long, the offsets that copy the run and reach
// furthest past its end.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "apack/apack.h"
#include "apack/match_finder.h"
#include "test_data.h"

namespace apack {
namespace {

constexpr std::uint32_t kNice = 256;
constexpr int kDepth = 128;  // as deep as the parser searches

std::uint32_t LengthAt(const Bytes& data, std::size_t pos, std::size_t offset, std::uint32_t limit) {
  std::uint32_t length = 0;
  while (length < limit && pos + length < data.size() && data[pos + length] == data[pos + length - offset]) {
    ++length;
  }
  return length;
}

// From every start and up to every limit, with the first difference at
// every place (or none): in the first eight bytes, in the words after them,
// in the last bytes short of a word.
TEST(MatchFinder, ExtendMatchFindsTheFirstDifference) {
  std::mt19937 rng(3);
  const Bytes a = test::RandomBytes(rng, 80);
  for (std::size_t differ = 0; differ <= a.size(); ++differ) {
    Bytes b = a;
    if (differ < b.size()) b[differ] ^= 0x10;
    for (std::uint32_t limit = 0; limit <= a.size(); ++limit) {
      for (std::uint32_t from = 0; from <= limit && from <= differ; ++from) {
        const auto expected = static_cast<std::uint32_t>(std::min<std::size_t>(differ, limit));
        ASSERT_EQ(ExtendMatch(a.data(), b.data(), from, limit), expected)
            << "from " << from << " up to " << limit << ", differing at " << differ;
      }
    }
  }
}

// Each shape is hard for a different part of a tree search.
std::vector<std::pair<std::string, Bytes>> SearchShapes() {
  std::mt19937 rng(7);
  std::vector<std::pair<std::string, Bytes>> inputs;
  inputs.emplace_back("two symbols", test::RandomBytes(rng, 3000, 2));
  inputs.emplace_back("four symbols", test::RandomBytes(rng, 3000, 4));
  // Runs of zeros, each a byte longer than the one before and ended by a
  // random byte: at each run's start the search passes the positions of the
  // run before it one by one, more of them than the search depth.
  Bytes runs;
  for (std::size_t length = 150; length <= 190; ++length) {
    runs.insert(runs.end(), length, 0);
    runs.push_back(static_cast<std::uint8_t>(1 + rng() % 255));
  }
  inputs.emplace_back("ever longer runs", runs);
  // Tiles: blocks of 16 from a few patterns with edits, as CHR data is.
  Bytes tiles;
  const Bytes patterns = test::RandomBytes(rng, 16 * 6, 4);
  for (int i = 0; i < 400; ++i) {
    const std::size_t p = rng() % 6;
    tiles.insert(tiles.end(), patterns.begin() + static_cast<std::ptrdiff_t>(16 * p),
                 patterns.begin() + static_cast<std::ptrdiff_t>(16 * p + 16));
    if (rng() % 3 == 0) tiles[tiles.size() - 1 - rng() % 16] ^= 1;
  }
  inputs.emplace_back("tiles with edits", tiles);
  return inputs;
}

// With every offset the search passes written out, and with only the first
// few that are not records (the parse's way: then the search goes along the
// runs of one byte without writing each step).
TEST(MatchFinder, NearestOffsetForEveryLength) {
  for (const std::size_t max_others : {SIZE_MAX, std::size_t{4}})
  for (const auto& [input, data] : SearchShapes()) {
    const std::string what = input + (max_others == SIZE_MAX ? "" : ", few others");
    MatchFinder finder(data, kNice, kDepth, max_others);
    std::vector<Match> matches(kDepth + kNice);
    int failures = 0;
    for (std::size_t pos = 0; pos < data.size(); ++pos) {
      const std::size_t count = finder.FindAndInsert(pos, matches.data());
      const auto limit = static_cast<std::uint32_t>(std::min<std::size_t>(kNice, data.size() - pos));
      // The truth: for each length, the nearest offset that reaches it.
      std::vector<std::size_t> nearest(limit + 1, 0);
      std::uint32_t longest = 0;
      for (std::size_t offset = 1; offset <= pos && longest < limit; ++offset) {
        const std::uint32_t length = LengthAt(data, pos, offset, limit);
        for (std::uint32_t l = longest + 1; l <= length; ++l) nearest[l] = offset;
        longest = std::max(longest, length);
      }
      // What the finder says: its matches are nearest first, so the first
      // one reaching a length is its offset for that length.
      std::vector<std::size_t> found(limit + 1, 0);
      std::uint32_t found_longest = 0;
      for (std::size_t k = 0; k < count; ++k) {
        ASSERT_LE(matches[k].offset, pos);
        ASSERT_EQ(matches[k].length, LengthAt(data, pos, matches[k].offset, limit)) << what << " at " << pos;
        ASSERT_TRUE(k == 0 || matches[k].offset > matches[k - 1].offset) << what << " at " << pos;
        ASSERT_TRUE(k < max_others || matches[k].length > found_longest) << what << " at " << pos;
        for (std::uint32_t l = found_longest + 1; l <= matches[k].length; ++l) found[l] = matches[k].offset;
        found_longest = std::max(found_longest, matches[k].length);
      }
      bool same = (longest < 3 ? found_longest < 3 : found_longest == longest);
      for (std::uint32_t l = 3; same && l <= longest; ++l) same = found[l] == nearest[l];
      if (!same && ++failures <= 3) {
        ADD_FAILURE() << what << " at " << pos << ": longest " << longest << " found " << found_longest;
      }
    }
    EXPECT_EQ(failures, 0) << what;
  }
}

// With few others written out the search goes the same way: its matches
// are those of a search that writes out every one, less the others after
// the first max_others.
TEST(MatchFinder, FewOthersAreTheFirstOfAll) {
  for (const std::size_t max_others : {0u, 1u, 4u, 24u})
  for (const auto& [what, data] : SearchShapes()) {
    MatchFinder all_finder(data, kNice, kDepth);
    MatchFinder few_finder(data, kNice, kDepth, max_others);
    std::vector<Match> all(kDepth + kNice);
    std::vector<Match> few(kDepth + kNice);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> expected;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> found;
    for (std::size_t pos = 0; pos < data.size(); ++pos) {
      const std::size_t all_count = all_finder.FindAndInsert(pos, all.data());
      const std::size_t few_count = few_finder.FindAndInsert(pos, few.data());
      expected.clear();
      std::uint32_t longest = 0;
      for (std::size_t k = 0; k < all_count; ++k) {
        if (k < max_others || all[k].length > longest) expected.emplace_back(all[k].length, all[k].offset);
        longest = std::max(longest, all[k].length);
      }
      found.clear();
      for (std::size_t k = 0; k < few_count; ++k) found.emplace_back(few[k].length, few[k].offset);
      ASSERT_EQ(found, expected) << what << ", " << max_others << " others, at " << pos;
    }
  }
}

TEST(MatchFinder, NearbyAndLongerLists) {
  for (const auto& [what, data] : SearchShapes()) {
    MatchFinder finder(data, kNice, kDepth);
    std::vector<Match> matches(kDepth + kNice);
    std::vector<Match> listed(16);
    for (std::size_t pos = 0; pos + 2 <= data.size(); ++pos) {
      const std::size_t count = finder.FindAndInsert(pos, matches.data());
      // The nearest earlier positions with the same two bytes, nearest first.
      const std::size_t nearby = finder.FindNearby(pos, listed.data(), 6);
      std::vector<std::size_t> expected;
      for (std::size_t q = pos; q-- > 0 && expected.size() < 6;) {
        if (data[q] == data[pos] && data[q + 1] == data[pos + 1]) expected.push_back(pos - q);
      }
      ASSERT_EQ(nearby, expected.size()) << what << " at " << pos;
      for (std::size_t k = 0; k < nearby; ++k) {
        ASSERT_EQ(listed[k].offset, expected[k]) << what << " at " << pos;
        ASSERT_EQ(listed[k].length, LengthAt(data, pos, listed[k].offset, kNice)) << what << " at " << pos;
      }
      // Lengths counted only up to a limit: below eight bytes and above.
      for (const std::uint32_t limit : {2u, 5u, 8u, 40u}) {
        ASSERT_EQ(finder.FindNearby(pos, listed.data(), 6, limit), expected.size()) << what << " at " << pos;
        for (std::size_t k = 0; k < nearby; ++k) {
          ASSERT_EQ(listed[k].offset, expected[k]) << what << " at " << pos;
          ASSERT_EQ(listed[k].length, LengthAt(data, pos, listed[k].offset, limit))
              << what << " at " << pos << " up to " << limit;
        }
      }
      // After a match of the nice length: offsets reaching at least that,
      // their lengths counted to the end of the data.
      if (count > 0 && matches[count - 1].length == kNice) {
        const std::size_t longer = finder.FindLonger(pos, listed.data(), listed.size());
        ASSERT_GE(longer, 1u) << what << " at " << pos;
        EXPECT_EQ(listed[0].offset, matches[count - 1].offset) << what << " at " << pos;
        for (std::size_t k = 0; k < longer; ++k) {
          const auto to_end = static_cast<std::uint32_t>(data.size());
          ASSERT_GE(listed[k].length, kNice) << what << " at " << pos;
          ASSERT_EQ(listed[k].length, LengthAt(data, pos, listed[k].offset, to_end)) << what << " at " << pos;
        }
      }
    }
  }
}

// The nearby lists on inputs of every kind of size: empty and a few bytes,
// and on each side of where the pairs' latest positions are kept in a table
// of every pair rather than by hash (the hash table's entries hold
// positions of 16 bits); with few byte values and with all of them.
TEST(MatchFinder, NearbyListsAtEverySize) {
  std::mt19937 rng(5);
  for (const std::size_t size : {0u, 1u, 2u, 3u, 17u, 21845u, 21846u, 30000u})
  for (const unsigned symbols : {3u, 256u}) {
    const Bytes data = test::RandomBytes(rng, size, symbols);
    MatchFinder finder(data, kNice, kDepth);
    std::vector<Match> matches(kDepth + kNice);
    std::vector<Match> listed(8);
    std::vector<std::vector<std::size_t>> seen(1 << 16);  // the positions of each pair so far
    for (std::size_t pos = 0; pos < data.size(); ++pos) {
      finder.FindAndInsert(pos, matches.data());
      if (pos + 2 > data.size()) {
        EXPECT_EQ(finder.FindNearby(pos, listed.data(), 6), 0u);
        continue;
      }
      std::vector<std::size_t>& same = seen[std::size_t{data[pos]} << 8 | data[pos + 1]];
      const std::size_t count = finder.FindNearby(pos, listed.data(), 6);
      ASSERT_EQ(count, std::min<std::size_t>(same.size(), 6)) << size << " bytes, at " << pos;
      for (std::size_t k = 0; k < count; ++k) {
        ASSERT_EQ(listed[k].offset, pos - same[same.size() - 1 - k]) << size << " bytes, at " << pos;
        ASSERT_EQ(listed[k].length, LengthAt(data, pos, listed[k].offset, kNice)) << size << " bytes, at " << pos;
      }
      same.push_back(pos);
    }
  }
}

// The bytes after a run of one byte: an island of code, the same in every
// copy but for `edits` bytes changed at the given places.
Bytes Island(const Bytes& code, std::initializer_list<std::size_t> edits) {
  Bytes island = code;
  for (const std::size_t at : edits) island[at] ^= 0x5A;
  return island;
}

struct RunCase {
  std::string what;
  Bytes data;
  std::size_t pos;     // where a match from inside a run is looked for
  std::size_t wanted;  // the offset that reaches furthest, the nearest such
};

// Runs of 0xFF of nice length or more, each followed by a copy of one
// island with edits: the copy that matches ours longest past the run is
// seldom the latest, and a run shorter than ours from pos cannot be copied
// whole (its end comes too soon). More earlier runs than the list holds.
std::vector<RunCase> RunCases() {
  std::mt19937 rng(11);
  const Bytes code = test::RandomBytes(rng, 200, 256);
  std::vector<RunCase> cases;
  auto add_run = [](Bytes& data, std::size_t length, std::uint8_t byte = 0xFF) {
    data.insert(data.end(), length, byte);
  };
  auto add = [](Bytes& data, const Bytes& bytes) { data.insert(data.end(), bytes.begin(), bytes.end()); };
  {
    // Twelve copies, the third one the closest to the last.
    Bytes data = test::RandomBytes(rng, 100, 256);
    std::size_t best_end = 0;
    for (int copy = 0; copy < 12; ++copy) {
      add_run(data, 300);
      if (copy == 2) best_end = data.size();
      add(data, Island(code, {copy == 2 ? std::size_t{150} : std::size_t{10 + 3 * static_cast<std::size_t>(copy)}}));
    }
    add_run(data, 300);
    const std::size_t run_end = data.size();
    add(data, Island(code, {160}));
    cases.push_back({"an older copy matches longest", data, run_end - 300, run_end - best_end});
  }
  {
    // The longest copy behind a run shorter than ours is out of reach; the
    // next longest is behind a longer run, whose end lines up with ours.
    Bytes data = test::RandomBytes(rng, 100, 256);
    add_run(data, 700);
    const std::size_t long_run_end = data.size();
    add(data, Island(code, {120}));
    add_run(data, 280);
    add(data, Island(code, {190}));
    for (int copy = 0; copy < 4; ++copy) {
      add_run(data, 500);
      add(data, Island(code, {static_cast<std::size_t>(5 + copy)}));
    }
    add_run(data, 400);
    const std::size_t run_end = data.size();
    add(data, Island(code, {199}));
    cases.push_back({"a shorter run is no source", data, run_end - 400, run_end - long_run_end});
    // From inside the run: the same offset.
    cases.push_back({"from inside the run", data, run_end - 300, run_end - long_run_end});
  }
  {
    // Every earlier run is followed by other bytes: the nearest offset that
    // copies the whole run (an earlier run at least as long, by its end).
    Bytes data = test::RandomBytes(rng, 100, 256);
    add_run(data, 900);
    add(data, test::RandomBytes(rng, 50, 256));
    add_run(data, 600);
    const std::size_t wanted_end = data.size();
    add(data, test::RandomBytes(rng, 50, 256));
    add_run(data, 300);
    add(data, test::RandomBytes(rng, 50, 256));
    add_run(data, 400, 0x00);
    add(data, test::RandomBytes(rng, 50, 256));
    add_run(data, 500);
    const std::size_t run_end = data.size();
    data.push_back(0x42);
    data.push_back(0x43);
    cases.push_back({"only the run is copied", data, run_end - 500, run_end - wanted_end});
  }
  {
    // More copies that go on past the run than the list holds, and nearer
    // than all of them a run followed by other bytes: the list holds both
    // the longest and that nearest copy of the run.
    Bytes data = test::RandomBytes(rng, 100, 256);
    std::size_t best_end = 0;
    for (int copy = 0; copy < 10; ++copy) {
      add_run(data, 300);
      if (copy == 0) best_end = data.size();
      add(data, Island(code, {copy == 0 ? std::size_t{180} : std::size_t{20 + 5 * static_cast<std::size_t>(copy)}}));
    }
    add_run(data, 300);
    add(data, test::RandomBytes(rng, 30, 256));
    add_run(data, 300);
    const std::size_t run_end = data.size();
    add(data, Island(code, {190}));
    cases.push_back({"the nearest copy of the run kept", data, run_end - 300, run_end - best_end});
  }
  return cases;
}

// For each case: the brute-force search agrees with the fixture on the
// wanted offset, and the list holds it with its length. And at every
// position that starts a nice-length match inside a run, the list holds
// the nearest offset of the longest match there and the nearest one that
// copies the whole run.
TEST(MatchFinder, LongerFromARun) {
  for (const auto& [what, data, wanted_pos, wanted] : RunCases()) {
    MatchFinder finder(data, kNice, kDepth);
    std::vector<Match> matches(kDepth + kNice);
    std::vector<Match> listed(8);
    const auto to_end = static_cast<std::uint32_t>(data.size());
    bool wanted_seen = false;
    for (std::size_t pos = 0; pos < data.size(); ++pos) {
      const std::size_t count = finder.FindAndInsert(pos, matches.data());
      std::uint32_t run = 0;
      while (pos + run < data.size() && data[pos + run] == data[pos]) ++run;
      // (The first byte of the first run has nothing before it.)
      if (run < kNice || pos + run == data.size() || count == 0) continue;
      ASSERT_EQ(matches[count - 1].length, kNice) << what << " at " << pos;
      // The truth over every earlier position.
      std::uint32_t longest = 0;
      std::size_t longest_offset = 0;
      std::size_t whole_run_offset = 0;
      for (std::size_t offset = 1; offset <= pos; ++offset) {
        const std::uint32_t length = LengthAt(data, pos, offset, to_end);
        if (length > longest) {
          longest = length;
          longest_offset = offset;
        }
        if (length >= run && whole_run_offset == 0) whole_run_offset = offset;
      }
      if (pos == wanted_pos) {
        ASSERT_EQ(longest_offset, wanted) << what << ": the fixture";
        wanted_seen = true;
      }
      const std::size_t longer = finder.FindLonger(pos, listed.data(), listed.size());
      ASSERT_GE(longer, 1u) << what << " at " << pos;
      EXPECT_EQ(listed[0].offset, matches[count - 1].offset) << what << " at " << pos;
      bool has_longest = false;
      bool has_whole_run = false;
      for (std::size_t k = 0; k < longer; ++k) {
        ASSERT_EQ(listed[k].length, LengthAt(data, pos, listed[k].offset, to_end)) << what << " at " << pos;
        ASSERT_GE(listed[k].length, kNice) << what << " at " << pos;
        if (k > 1) {
          EXPECT_LE(listed[k].length, listed[k - 1].length) << what << " at " << pos;
        }
        for (std::size_t j = 0; j < k; ++j) ASSERT_NE(listed[j].offset, listed[k].offset) << what << " at " << pos;
        has_longest |= listed[k].offset == longest_offset;
        has_whole_run |= listed[k].offset == whole_run_offset;
      }
      EXPECT_TRUE(has_longest) << what << " at " << pos << ": longest " << longest << " at " << longest_offset;
      EXPECT_TRUE(has_whole_run) << what << " at " << pos << ": the run at " << whole_run_offset;
    }
    EXPECT_TRUE(wanted_seen) << what;
  }
}

}  // namespace
}  // namespace apack

namespace apack {
namespace {

TEST(MatchFinder, OlderCopiesOfARepeatedBank) {
  // A bank of 600 bytes, copied five times with one edit in each copy, each
  // at its own place. From the last copy the tree gives the nearest offset
  // for each length; the older copies, which run past the edits of the
  // nearer ones, come from FindCopies: real matches at bank offsets, each as
  // long as it is, none shorter than asked for, none twice.
  constexpr std::size_t kBank = 600;
  constexpr std::uint32_t kMinLength = 32;
  std::mt19937 rng(21);
  const Bytes bank = test::RandomBytes(rng, kBank);
  Bytes data = test::RandomBytes(rng, 100);
  for (std::size_t copy = 0; copy < 6; ++copy) {
    Bytes edited = bank;
    edited[100 * copy + 50] ^= 0x40;
    data.insert(data.end(), edited.begin(), edited.end());
  }
  MatchFinder finder(data, kNice, kDepth);
  std::vector<Match> matches(kDepth + kNice + 16);
  const std::size_t last_copy = 100 + 5 * kBank;
  bool found_older = false;
  for (std::size_t pos = 0; pos + 1 < data.size(); ++pos) {
    finder.FindAndInsert(pos, matches.data());
    if (pos < last_copy || pos >= last_copy + 40) continue;
    const std::size_t count = finder.FindCopies(pos, matches.data(), 8, kMinLength);
    std::vector<std::uint32_t> offsets;
    for (std::size_t k = 0; k < count; ++k) {
      const Match m = matches[k];
      SCOPED_TRACE(testing::Message() << "pos " << pos << " offset " << m.offset);
      ASSERT_GT(m.offset, 0u);
      ASSERT_LE(m.offset, pos);
      EXPECT_EQ(m.offset % kBank, 0u);
      EXPECT_EQ(m.length, LengthAt(data, pos, m.offset, kNice));
      EXPECT_GE(m.length, kMinLength);
      offsets.push_back(m.offset);
      found_older = found_older || m.offset > 2 * kBank;
    }
    std::sort(offsets.begin(), offsets.end());
    EXPECT_EQ(std::adjacent_find(offsets.begin(), offsets.end()), offsets.end()) << "pos " << pos;
  }
  EXPECT_TRUE(found_older) << "no copy two banks back or more was given";
}

// On every shape, from every position: each older copy is a real match at
// its full length (up to the nice length and the data's end), as long as
// asked for, and given once; also where searches too shallow to pass the
// longest match leave links that match further than the ones before them.
TEST(MatchFinder, OlderCopiesAreRealMatches) {
  std::size_t given = 0;
  for (const int depth : {kDepth, 2})
  for (const auto& [shape, data] : SearchShapes()) {
    const std::string what = shape + (depth == kDepth ? "" : ", shallow");
    MatchFinder finder(data, kNice, depth);
    std::vector<Match> matches(kDepth + kNice + 16);
    for (std::size_t pos = 0; pos < data.size(); ++pos) {
      finder.FindAndInsert(pos, matches.data());
      const auto limit = static_cast<std::uint32_t>(std::min<std::size_t>(kNice, data.size() - pos));
      for (const std::uint32_t min_length : {3u, 32u}) {
        const std::size_t count = finder.FindCopies(pos, matches.data(), 8, min_length, 2);
        given += count;
        for (std::size_t k = 0; k < count; ++k) {
          ASSERT_GT(matches[k].offset, 0u) << what << " at " << pos;
          ASSERT_LE(matches[k].offset, pos) << what << " at " << pos;
          ASSERT_EQ(matches[k].length, LengthAt(data, pos, matches[k].offset, limit))
              << what << " at " << pos << " offset " << matches[k].offset;
          ASSERT_GE(matches[k].length, 2u) << what << " at " << pos;
          for (std::size_t j = 0; j < k; ++j) ASSERT_NE(matches[j].offset, matches[k].offset) << what << " at " << pos;
        }
      }
    }
  }
  EXPECT_GT(given, 1000u);
}

TEST(MatchFinder, OlderCopiesPastLoneEdits) {
  // A stretch copied with a lone edit every 10 bytes (`edited`), after an
  // old copy without them and a nearer one that follows the edited copy for
  // 40 bytes and one edit, then goes its own way. From the edited copy the
  // longest match is the near one's (30 bytes, to its edit, then matching
  // again): shorter copies are looked for there, and the old copy, which
  // goes on past every edit as repeats, is given at its own length (9, to
  // the first edit). Asked for copies of 32 or more only, none is given; and
  // where the longest match does not go on after the byte that ends it, no
  // short copy is looked for.
  std::mt19937 rng(22);
  const Bytes stretch = test::RandomBytes(rng, 400);
  Bytes edited = stretch;
  for (std::size_t at = 9; at < edited.size(); at += 10) edited[at] ^= 0x40;
  Bytes near(edited.begin(), edited.begin() + 40);
  near[30] ^= 0x01;
  const Bytes apart = test::RandomBytes(rng, 100);
  Bytes data = test::RandomBytes(rng, 100);
  const std::size_t old_at = data.size();
  data.insert(data.end(), stretch.begin(), stretch.end());
  data.insert(data.end(), apart.begin(), apart.end());
  const std::size_t near_at = data.size();
  data.insert(data.end(), near.begin(), near.end());
  data.insert(data.end(), apart.begin(), apart.begin() + 50);
  const std::size_t edited_at = data.size();
  data.insert(data.end(), edited.begin(), edited.end());
  ASSERT_EQ(LengthAt(data, edited_at, edited_at - near_at, kNice), 30u);

  MatchFinder finder(data, kNice, kDepth);
  std::vector<Match> matches(kDepth + kNice + 16);
  for (std::size_t pos = 0; pos <= edited_at + 40; ++pos) {
    finder.FindAndInsert(pos, matches.data());
    if (pos == edited_at) {
      EXPECT_EQ(finder.FindCopies(pos, matches.data(), 8, 32), 0u);
      const std::size_t count = finder.FindCopies(pos, matches.data(), 8, 32, 4);
      ASSERT_EQ(count, 1u);
      EXPECT_EQ(matches[0].offset, edited_at - old_at);
      EXPECT_EQ(matches[0].length, 9u);
    }
    if (pos == edited_at + 31) {
      // Past the near copy's edit its longest match is the near copy's 9
      // bytes, up to where that copy ends: other bytes follow there, so the
      // old copy (8 bytes, then going on past our next edit) is not asked for.
      ASSERT_EQ(LengthAt(data, pos, edited_at - near_at, kNice), 9u);
      EXPECT_EQ(finder.FindCopies(pos, matches.data(), 8, 32, 4), 0u);
    }
  }
}

}  // namespace
}  // namespace apack
