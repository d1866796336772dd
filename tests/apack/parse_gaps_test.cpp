// The gap and chain offers of the optimal parse remember the runs they meet
// (where each starts, its cheapest opening, the run before it). Whatever they
// remember must give exactly the offers of the plain walk that reads every
// run from the data afresh: the same arrivals in the same order, at every
// position, for any prices of the arrivals before it.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "apack/match_finder.h"
#include "apack/parse_arrivals.h"
#include "apack/parse_gaps.h"
#include "test_data.h"

namespace apack {
namespace {

using parse::Arrival;
using parse::Cheapest;
using parse::GapOffers;

// Shapes with runs at many offsets and gaps of one-byte items between them.
std::vector<std::pair<std::string, Bytes>> GapShapes() {
  std::mt19937 rng(13);
  std::vector<std::pair<std::string, Bytes>> inputs;

  // 16-byte tiles, empty but for one byte that moves a little from tile to tile.
  Bytes tiles(6000, 0);
  for (std::size_t tile = 0; tile + 16 <= tiles.size(); tile += 16) {
    tiles[tile + rng() % 16] = static_cast<std::uint8_t>(1u << (rng() % 8));
  }
  inputs.emplace_back("sparse tiles", tiles);

  // A 700-byte bank copied with an edit every 10 to 40 bytes: chains of many
  // runs at offset 700 (and 1400, 2100...), none of them nearest for long.
  Bytes bank = test::RandomBytes(rng, 700, 16);
  Bytes banks = bank;
  for (int copy = 0; copy < 7; ++copy) {
    for (std::size_t at = 0; at < bank.size();) {
      at += 10 + rng() % 31;
      if (at < bank.size()) bank[at] = static_cast<std::uint8_t>(rng());
    }
    banks.insert(banks.end(), bank.begin(), bank.end());
  }
  inputs.emplace_back("edited banks", banks);

  // Fill with 1 to kMaxGap zeros every few bytes: every byte a single-byte
  // item of the fewest bits, every offset a chain.
  Bytes holes(3000, 0xFF);
  for (std::size_t at = 0; at < holes.size(); at += 3 + rng() % 8) {
    for (std::size_t end = std::min(holes.size(), at + 1 + rng() % parse::kMaxGap); at < end; ++at) holes[at] = 0;
  }
  inputs.emplace_back("fill with holes", holes);

  // Long runs of fill with a byte here and there: runs longer than a chain
  // walk reaches back, which it has to clip.
  Bytes fill;
  while (fill.size() < 9000) {
    fill.insert(fill.end(), 20 + rng() % 900, 0xFF);
    for (std::size_t k = 0, n = 1 + rng() % 3; k < n; ++k) fill.push_back(static_cast<std::uint8_t>(rng() % 4));
  }
  inputs.emplace_back("fill with islands", fill);

  // Offsets from 1 to thousands, every length.
  inputs.emplace_back("three symbols", test::RandomBytes(rng, 5000, 3));
  return inputs;
}

// How the made-up prices of the arrivals go: a quarter bit a byte times
// `quarters_a_byte` as the position grows, plus 0 to `steps` - 1 steps of
// 4 bits at random (coarse, so that openings tie); or, `by_block`, plus 0
// to `steps` - 1 bits the same for 32 positions at a time: every position
// there as cheap as the cheapest, so that the bound a chain walk stops on
// is met exactly by some opening, and one that is a bit too strong shows.
struct Prices {
  std::uint32_t quarters_a_byte = 24;
  std::uint32_t steps = 8;
  bool by_block = false;
  std::uint32_t At(std::size_t pos) const { return static_cast<std::uint32_t>(quarters_a_byte * pos / 4); }
};

// A limit made up from the position and R0, about as tight as the parse's
// (most offers fail it), and up and down from one position to the next.
std::uint32_t MadeUpLimit(std::size_t pos, std::uint32_t r0, const Prices& prices) {
  const auto jitter = static_cast<std::uint32_t>(pos) * 0x85EBCA6Bu >> 26;
  return prices.At(pos) - std::min<std::uint32_t>(prices.At(pos), 80) + jitter + (r0 * 0x9E3779B1u >> 26);
}

// Collects the offers at every position of `data` from `gaps`, the way the
// parse drives them: segments from `segment_starts`, the finder's offsets,
// and prices of the arrivals that `seed` makes up as `prices` says (now and
// then a position that nothing reached); with MadeUpLimit when `limited`.
std::vector<std::vector<Arrival>> AllOffers(const Bytes& data, GapOffers& gaps,
                                            const std::vector<std::size_t>& segment_starts, unsigned seed,
                                            const Prices& prices, bool limited) {
  std::mt19937 rng(seed);
  MatchFinder finder(data, parse::kNiceLength, 128, parse::kTreeOtherOffsets);
  std::vector<Match> matches(128 + parse::kNiceLength + 16);
  std::vector<std::vector<Arrival>> all(data.size());
  finder.FindAndInsert(0, matches.data());
  std::size_t next_segment = 0;
  for (std::size_t pos = 1; pos < data.size(); ++pos) {
    if (next_segment < segment_starts.size() && pos == segment_starts[next_segment]) {
      const std::size_t end = next_segment + 1 < segment_starts.size() ? segment_starts[next_segment + 1]
                                                                        : data.size();
      gaps.StartSegment(pos, end);
      ++next_segment;
    }
    const std::size_t tree_count = finder.FindAndInsert(pos, matches.data());
    const std::size_t count = tree_count + finder.FindNearby(pos, matches.data() + tree_count, 6);
    if (rng() % 32 == 0) {  // not expanded: no offers, no prices
      gaps.Insert(pos);
      continue;
    }
    const auto limit = [pos, &prices](std::uint32_t r0) { return MadeUpLimit(pos, r0, prices); };
    gaps.Collect(pos, std::span<const Match>(matches.data(), count), tree_count,
                 limited ? parse::OfferLimit(limit) : parse::OfferLimit(), all[pos]);
    gaps.Insert(pos);
    Cheapest cheapest;
    for (int lwm = 0; lwm < 2; ++lwm) {
      if (rng() % 8 == 0) continue;
      const std::uint32_t step = prices.by_block ? (static_cast<std::uint32_t>(pos / 32) * 0x9E3779B1u >> 8) % prices.steps
                                                 : 4 * static_cast<std::uint32_t>(rng() % prices.steps);
      cheapest.cost[lwm] = prices.At(pos) + step;
      cheapest.slot[lwm] = static_cast<int>(rng() % 24);
    }
    gaps.SetCheapest(pos, cheapest);
  }
  return all;
}

bool SameOffer(const Arrival& a, const Arrival& b) {
  return a.cost == b.cost && a.r0 == b.r0 && a.length == b.length && a.kind == b.kind &&
         a.from_slot == b.from_slot && a.gap == b.gap;
}

// With a limit, the offers are the plain walk's that the limit lets through
// (the chain walks then price fewer runs and stop early). Arrivals from 6
// bits a byte down to none, as on sparse tiles, where a far opening is
// hardly cheaper to reach than a near one and the walks stop on the bytes
// that differ between them.
TEST(GapOffers, RememberedRunsOfferWhatThePlainWalkOffers) {
  std::size_t total_chains = 0, total_long_chains = 0, total_across_gap = 0, total_limited = 0;
  for (const auto& [name, data] : GapShapes()) {
    SCOPED_TRACE(name);
    const parse::OneByteItems one_byte(data);
    const std::vector<std::size_t> segment_starts = {1, data.size() / 3, data.size() / 3 + 700};
    for (const Prices prices : {Prices{24, 8}, Prices{4, 8}, Prices{2, 8}, Prices{1, 8}, Prices{1, 64}, Prices{0, 64},
                               Prices{0, 128, true}, Prices{2, 128, true}}) {
      for (unsigned seed = 1; seed <= 2; ++seed) {
        SCOPED_TRACE(testing::Message() << prices.quarters_a_byte << "/4 bits a byte, " << prices.steps << " steps"
                                        << (prices.by_block ? " by block" : ""));
        GapOffers fresh(data, one_byte, GapOffers::Runs::kFreshRuns);
        const auto fresh_offers = AllOffers(data, fresh, segment_starts, seed, prices, false);
        for (const bool limited : {false, true}) {
          SCOPED_TRACE(limited ? "limited" : "unlimited");
          GapOffers known(data, one_byte, GapOffers::Runs::kKnownRuns);
          const auto known_offers = AllOffers(data, known, segment_starts, seed, prices, limited);
          for (std::size_t pos = 0; pos < data.size(); ++pos) {
            std::vector<Arrival> expected;
            for (const Arrival& offer : fresh_offers[pos]) {
              if (!limited || offer.cost <= MadeUpLimit(pos, offer.r0, prices)) expected.push_back(offer);
            }
            ASSERT_EQ(known_offers[pos].size(), expected.size()) << "at " << pos;
            for (std::size_t k = 0; k < expected.size(); ++k) {
              const Arrival& a = known_offers[pos][k];
              const Arrival& b = expected[k];
              ASSERT_TRUE(SameOffer(a, b)) << "offer " << k << " at " << pos << ": cost " << a.cost << "/" << b.cost
                                           << " r0 " << a.r0 << "/" << b.r0 << " length " << a.length << "/"
                                           << b.length;
              if (limited) {
                ++total_limited;
              } else if (a.gap == parse::kChainGap) {
                ++total_chains;
                if (a.length > 200) ++total_long_chains;
              } else {
                ++total_across_gap;
              }
            }
          }
        }
      }
    }
  }
  // The inputs reach what the memory is for: chains, long ones, gaps, and
  // limits that let some offers through.
  EXPECT_GT(total_chains, 1000u);
  EXPECT_GT(total_long_chains, 50u);
  EXPECT_GT(total_across_gap, 5000u);
  EXPECT_GT(total_limited, 500u);
  EXPECT_LT(total_limited, total_chains + total_across_gap);
}

// The gaps the plain walk offers a match across, at each offset it offers
// one for, are those the bytes call for, read one by one: the byte at
// pos - gap differs at the offset and the two before it match (inside the
// segment), not all of the last eight bytes match, and a gap longer than a
// chain's only where the byte before pos differs too. Offers whose opening
// reaches no priced arrival are left out, so most, not all, of them come.
TEST(GapOffers, GapsAcrossWhatTheBytesCallFor) {
  std::size_t total_offered = 0, total_expected = 0, total_long = 0, total_longest = 0;
  for (const auto& [name, data] : GapShapes()) {
    SCOPED_TRACE(name);
    const parse::OneByteItems one_byte(data);
    const std::vector<std::size_t> segment_starts = {1, data.size() / 3, data.size() / 3 + 700};
    GapOffers fresh(data, one_byte, GapOffers::Runs::kFreshRuns);
    const auto offers = AllOffers(data, fresh, segment_starts, 1, Prices{}, false);
    for (std::size_t pos = 0; pos < data.size(); ++pos) {
      const std::size_t segment_start =
          *std::prev(std::upper_bound(segment_starts.begin(), segment_starts.end(), std::max<std::size_t>(pos, 1)));
      std::map<std::uint32_t, std::set<std::uint32_t>> offered;  // gaps by offset
      for (const Arrival& offer : offers[pos]) {
        if (offer.gap != 0 && offer.gap != parse::kChainGap) offered[offer.r0].insert(offer.gap);
      }
      for (const auto& [offset, gaps] : offered) {
        auto same = [&bytes = data, offset = offset](std::size_t at) { return bytes[at] == bytes[at - offset]; };
        std::set<std::uint32_t> expected;
        bool last_eight_match = pos - segment_start >= 8 && pos >= 8 + offset;
        for (std::size_t back = 1; back <= 8 && last_eight_match; ++back) last_eight_match = same(pos - back);
        for (std::uint32_t gap = 1; gap <= parse::kMaxAcrossGap && !last_eight_match; ++gap) {
          if (pos - segment_start < gap + 2 || pos < gap + 2 + offset) break;
          if (same(pos - gap) || !same(pos - gap - 1) || !same(pos - gap - 2)) continue;
          if (gap > parse::kMaxGap && same(pos - 1)) continue;
          expected.insert(gap);
        }
        for (const std::uint32_t gap : gaps) {
          ASSERT_TRUE(expected.contains(gap)) << "gap " << gap << " at offset " << offset << " at " << pos;
          if (gap > parse::kMaxGap) ++total_long;
          if (gap == parse::kMaxAcrossGap) ++total_longest;
        }
        total_offered += gaps.size();
        total_expected += expected.size();
      }
    }
  }
  EXPECT_GT(total_offered, total_expected * 9 / 10);
  // Gaps past a chain's, up to the longest, are there.
  EXPECT_GT(total_long, 10000u);
  EXPECT_GT(total_longest, 1000u);
}

}  // namespace
}  // namespace apack
