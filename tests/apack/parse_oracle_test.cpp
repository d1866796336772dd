// The parse against an exhaustive search: for every input up to a small size
// the cheapest parse is found by trying every item at every position in
// every decoder state (R0, LWM), and the parser must need exactly as many
// bits. Far offsets are brought in by a prefix of noise (bytes the inputs
// never use) that carries copies of every short string of the inputs'
// alphabet at distances in each offset class.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "apack/apack.h"
#include "apack/format.h"
#include "apack/items.h"
#include "test_data.h"

namespace apack {
namespace {

constexpr std::uint32_t kGammaMin = 2;

// Bits of a gamma number, counted the long way (no shared helper).
std::uint32_t Gamma(std::uint32_t value) {
  std::uint32_t bits = 0;
  while (value >= kGammaMin) {
    bits += 2;
    value >>= 1;
  }
  return bits;
}

std::uint32_t LengthBias(std::uint32_t offset) {
  return (offset >= 32000 ? 1u : 0u) + (offset >= 1280 ? 1u : 0u) + (offset < 128 ? 2u : 0u);
}

std::uint32_t NormalCost(std::uint32_t offset, std::uint32_t length, bool last_was_match) {
  return 2 + Gamma((offset >> 8) + (last_was_match ? 2 : 3)) + 8 + Gamma(length - LengthBias(offset));
}

std::uint32_t RepeatCost(std::uint32_t length) { return 2 + Gamma(2) + Gamma(length); }

// The bits of a parse's items (the leading literal and the end marker left
// out); fails the test on an item the format does not allow there.
std::uint32_t ParseBits(const Bytes& data, const std::vector<Item>& items) {
  std::uint32_t bits = 0;
  std::size_t pos = 1;
  bool last_was_match = false;
  std::uint32_t r0 = 0;
  for (const Item& item : items) {
    switch (item.kind) {
      case ItemKind::kLiteral:
        bits += 9;
        last_was_match = false;
        break;
      case ItemKind::kSingle:
        EXPECT_TRUE(item.offset == 0 ? data[pos] == 0
                                     : item.offset <= 15 && item.offset <= pos &&
                                           data[pos - item.offset] == data[pos]);
        bits += 7;
        last_was_match = false;
        break;
      case ItemKind::kShort:
        EXPECT_TRUE(item.offset >= 1 && item.offset <= 127 && item.length >= 2 && item.length <= 3);
        bits += 11;
        r0 = item.offset;
        last_was_match = true;
        break;
      case ItemKind::kNormal:
        EXPECT_GE(item.length, 2 + LengthBias(item.offset));
        bits += NormalCost(item.offset, item.length, last_was_match);
        r0 = item.offset;
        last_was_match = true;
        break;
      case ItemKind::kRepeat:
        EXPECT_TRUE(!last_was_match && r0 != 0 && item.offset == r0 && item.length >= 2);
        bits += RepeatCost(item.length);
        last_was_match = true;
        break;
    }
    if (item.kind != ItemKind::kLiteral && item.kind != ItemKind::kSingle) {
      for (std::size_t i = 0; i < item.length; ++i) {
        EXPECT_TRUE(item.offset <= pos + i && data[pos + i] == data[pos + i - item.offset]);
      }
    }
    pos += item.length;
  }
  EXPECT_EQ(pos, data.size());
  return bits;
}

constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

// The latest earlier position of each pair of bytes, kept from one search to
// the next: the inputs are mostly a few bytes long, and filling a table of
// every pair for each would cost more than the search.
class LatestWithPair {
 public:
  std::uint32_t& operator[](std::size_t pair) { return table_[pair]; }
  // Forgets the positions of data's pairs: the next search starts from an
  // empty table.
  void Forget(const Bytes& data) {
    for (std::size_t pos = 0; pos + 1 < data.size(); ++pos) {
      table_[std::size_t{data[pos]} << 8 | data[pos + 1]] = kNone;
    }
  }

 private:
  std::vector<std::uint32_t> table_ = std::vector<std::uint32_t>(1 << 16, kNone);
};

// The cheapest parse of data[1..] in bits, by dynamic programming over
// (position, R0, LWM) with every item at every offset and length.
std::uint32_t OptimumBits(const Bytes& data, LatestWithPair& latest_with_pair) {
  struct State {
    std::uint32_t r0;
    bool lwm;
    std::uint32_t cost;
  };
  const std::size_t n = data.size();
  std::vector<std::vector<State>> states(n + 1);
  auto offer = [&](std::size_t pos, std::uint32_t r0, bool lwm, std::uint32_t cost) {
    for (State& s : states[pos]) {
      if (s.r0 == r0 && s.lwm == lwm) {
        s.cost = std::min(s.cost, cost);
        return;
      }
    }
    states[pos].push_back({r0, lwm, cost});
  };
  // Earlier positions by their first two bytes, to visit only offsets that
  // match: the latest one per pair, and from each the one before it.
  std::vector<std::uint32_t> previous_with_pair(n, kNone);
  auto pair_at = [&](std::size_t pos) { return std::size_t{data[pos]} << 8 | data[pos + 1]; };
  auto add_pair = [&](std::size_t pos) {
    previous_with_pair[pos] = latest_with_pair[pair_at(pos)];
    latest_with_pair[pair_at(pos)] = static_cast<std::uint32_t>(pos);
  };
  auto match_length = [&](std::size_t pos, std::size_t offset) {
    std::size_t length = 0;
    while (pos + length < n && data[pos + length] == data[pos + length - offset]) ++length;
    return static_cast<std::uint32_t>(length);
  };
  states[1].push_back({0, false, 0});
  if (n >= 2) add_pair(0);
  for (std::size_t pos = 1; pos < n; ++pos) {
    bool single = data[pos] == 0;
    for (std::size_t back = 1; back <= 15 && back <= pos; ++back) single |= data[pos - back] == data[pos];
    // Offsets of 2 bytes or more, and their lengths, once for all states.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> matches;  // offset, length
    if (pos + 1 < n) {
      for (std::uint32_t q = latest_with_pair[pair_at(pos)]; q != kNone; q = previous_with_pair[q]) {
        const auto offset = static_cast<std::uint32_t>(pos - q);
        matches.emplace_back(offset, match_length(pos, offset));
      }
    }
    for (const State s : states[pos]) {
      offer(pos + 1, s.r0, false, s.cost + (single ? 7 : 9));
      if (!s.lwm && s.r0 != 0 && s.r0 <= pos) {
        const std::uint32_t length = match_length(pos, s.r0);
        for (std::uint32_t l = 2; l <= length; ++l) offer(pos + l, s.r0, true, s.cost + RepeatCost(l));
      }
      for (const auto& [offset, length] : matches) {
        if (offset <= 127) {
          for (std::uint32_t l = 2; l <= std::min(length, 3u); ++l) offer(pos + l, offset, true, s.cost + 11);
        }
        for (std::uint32_t l = 2 + LengthBias(offset); l <= length; ++l) {
          offer(pos + l, offset, true, s.cost + NormalCost(offset, l, s.lwm));
        }
      }
    }
    states[pos].clear();
    // A state dearer by more than its R0 could ever win back is dropped, or
    // noise would carry every R0 ever set to the end. The cheapest state can
    // copy every later item except the first repeat at that R0, which becomes
    // a normal match (under 16 bits dearer below offset 1280), and its first
    // item pays at most 2 bits for the other LWM: 32 is a wide margin. From
    // offset 1280 on a 2-byte repeat has no match to stand in for it: no bound.
    std::uint32_t cheapest = std::numeric_limits<std::uint32_t>::max();
    for (const State& s : states[pos + 1]) cheapest = std::min(cheapest, s.cost);
    std::erase_if(states[pos + 1], [&](const State& s) {
      return s.r0 < 1280 && s.cost > cheapest + 32;
    });
    states[pos].shrink_to_fit();
    if (pos + 1 < n) add_pair(pos);
  }
  latest_with_pair.Forget(data);
  std::uint32_t best = std::numeric_limits<std::uint32_t>::max();
  for (const State& s : states[n]) best = std::min(best, s.cost);
  return best;
}

// Checks the parser on `prefix` followed by every string of `length` bytes
// over {0, 1, ..., alphabet - 1}, for every length in [1, max_length].
void CheckAllTails(const Bytes& prefix, unsigned alphabet, std::size_t max_length) {
  int failures = 0;
  LatestWithPair latest_with_pair;
  for (std::size_t length = 1; length <= max_length; ++length) {
    std::size_t count = 1;
    for (std::size_t i = 0; i < length; ++i) count *= alphabet;
    for (std::size_t code = 0; code < count; ++code) {
      Bytes data = prefix;
      std::string shown;
      for (std::size_t i = 0, rest = code; i < length; ++i, rest /= alphabet) {
        data.push_back(static_cast<std::uint8_t>(rest % alphabet));
        shown += static_cast<char>('0' + rest % alphabet);
      }
      const std::uint32_t optimum = OptimumBits(data, latest_with_pair);
      const std::uint32_t ours = ParseBits(data, ParseOptimal(data));
      if (ours != optimum && ++failures <= 5) {
        ADD_FAILURE() << "prefix " << prefix.size() << " bytes, tail " << shown << ": " << ours
                      << " bits, optimum " << optimum;
      }
    }
  }
  EXPECT_EQ(failures, 0);
}

// Noise over bytes 16..255 with a de Bruijn sequence of order 3 over {0, 1,
// 2} (every string of 3 and the most of 4) written `distances` bytes before
// its end.
Bytes Prefix(std::size_t size, std::initializer_list<std::size_t> distances, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes prefix = test::RandomBytes(rng, size, 240);
  for (auto& b : prefix) b = static_cast<std::uint8_t>(b + 16);
  // Every string of 3 over {0, 1, 2}, overlapping (Lyndon words in order).
  const std::uint8_t kDeBruijn[] = {0, 0, 0, 1, 0, 0, 2, 0, 1, 1, 0, 1, 2, 0, 2, 1, 0, 2, 2,
                                    1, 1, 1, 2, 1, 2, 2, 2, 0, 0};
  for (const std::size_t distance : distances) {
    std::copy(std::begin(kDeBruijn), std::end(kDeBruijn),
              prefix.begin() + static_cast<std::ptrdiff_t>(size - distance));
  }
  return prefix;
}

// Every short input over two, three and four byte values: one test each, so
// that the three searches can run at once.
TEST(ParseOracle, ExactOnEveryShortInputOfTwoValues) { CheckAllTails(Bytes{}, 2, 14); }

TEST(ParseOracle, ExactOnEveryShortInputOfThreeValues) { CheckAllTails(Bytes{}, 3, 9); }

TEST(ParseOracle, ExactOnEveryShortInputOfFourValues) { CheckAllTails(Bytes{}, 4, 7); }

TEST(ParseOracle, ExactWithOffsetsOfEveryClass) {
  // Copies at offsets 128..1279 and 1280..31999 from the inputs.
  CheckAllTails(Prefix(1700, {1600, 300}, 1), 3, 6);
}

TEST(ParseOracle, ExactWithFarOffsets) {
  // And 32000 and beyond.
  CheckAllTails(Prefix(33000, {32990, 1500, 200}, 2), 3, 3);
}

TEST(ParseOracle, ExactWhereAFarR0DearerThanTheCheapestWinsItBack) {
  // Three bytes that stand both 100 and kFar back, a byte that stands
  // nowhere, then more of what stands kFar back. The short match at 100 is
  // the cheapest way to the three, by more bits than a far R0 without uncoded
  // repeats ahead may be dropped for; but "far match, literal, repeat of the
  // rest" beats "short match, literal, normal match at kFar" by the repeat's
  // saving, so the far R0 must be carried. Its rest, as a repeat of 3 to 5
  // bytes (which a normal match can stand in for) or one of 2 between bytes
  // that differ (which none can), at each class of the far offset's high part.
  int failures = 0;
  LatestWithPair latest_with_pair;
  for (const std::uint32_t far : {1600u, 4000u, 9000u}) {
    std::mt19937 rng(far);
    Bytes prefix = test::RandomBytes(rng, far + 200, 240);
    for (auto& b : prefix) b = static_cast<std::uint8_t>(b + 16);
    const std::uint8_t kCopied[] = {0, 1, 2, 0, 2, 1, 1, 2, 0};
    std::copy(std::begin(kCopied), std::end(kCopied), prefix.end() - static_cast<std::ptrdiff_t>(far));
    std::copy(kCopied, kCopied + 3, prefix.end() - 100);
    for (const std::uint8_t gap : {std::uint8_t{1}, std::uint8_t{2}}) {
      for (std::size_t rest = 2; rest <= 5; ++rest) {
        Bytes data = prefix;
        data.insert(data.end(), kCopied, kCopied + 3);
        data.push_back(gap);
        data.insert(data.end(), kCopied + 4, kCopied + 4 + rest);
        if (rest == 2) data.push_back(3);  // differs from what stands kFar back
        const std::uint32_t optimum = OptimumBits(data, latest_with_pair);
        const std::uint32_t ours = ParseBits(data, ParseOptimal(data));
        if (ours != optimum && ++failures <= 5) {
          ADD_FAILURE() << "far " << far << ", gap byte " << int{gap} << ", rest " << rest << ": " << ours
                        << " bits, optimum " << optimum;
        }
      }
    }
  }
  EXPECT_EQ(failures, 0);
}

}  // namespace
}  // namespace apack
