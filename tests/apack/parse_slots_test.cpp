// The arrival table the optimal parse keeps per position: at most a slot's
// worth of arrivals, cheapest first, no two with one decoder state (R0 and
// LWM); and the offers the search leaves out as unable to change it. A fault
// in either (a state kept twice takes the slot of another; an offer left out
// that would have been kept) changes the parse without making it wrong, so
// the round trips cannot see it, and the exhaustive oracle's inputs are too
// short to fill the slots. Here ParseOptimalChecked checks the table at every
// position it expands and each offer left out, and makes every offer (the
// gap offers too, which the parse otherwise holds to the limit its slots
// set), on blocks whose positions hold many arrivals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "apack/items.h"
#include "test_data.h"

namespace apack {
namespace {

struct SlotShape {
  std::string name;
  Bytes data;
};

std::vector<SlotShape> SlotShapes() {
  std::mt19937 rng(7);
  auto below = [&rng](std::uint32_t n) { return static_cast<std::uint32_t>(rng() % n); };
  std::vector<SlotShape> shapes;

  // Single set bits in empty tiles, then empty runs: many far R0s at once.
  Bytes sparse(8192, 0);
  for (std::size_t tile = 0; tile < 512; ++tile) {
    if (tile % 64 < 40) sparse[16 * tile + below(16)] = static_cast<std::uint8_t>(1u << (tile % 8));
  }
  shapes.push_back({"sparse tiles", sparse});

  // A tile set repeated with a few edits in each copy.
  const Bytes tile_set = test::RandomBytes(rng, 1024, 4);
  Bytes banks;
  for (int copy = 0; copy < 16; ++copy) {
    Bytes edited = tile_set;
    for (std::uint32_t edit = below(6); edit > 0; --edit) edited[below(1024)] ^= 1;
    banks.insert(banks.end(), edited.begin(), edited.end());
  }
  shapes.push_back({"tile banks", banks});

  // Whole banks repeated with an edit or two: long matches, and inside them
  // repeats at an older copy's offset.
  const Bytes bank = test::RandomBytes(rng, 4096, 8);
  Bytes long_banks;
  for (int copy = 0; copy < 8; ++copy) {
    Bytes edited = bank;
    for (std::uint32_t edit = below(3); edit > 0; --edit) edited[below(4096)] ^= 1;
    long_banks.insert(long_banks.end(), edited.begin(), edited.end());
  }
  shapes.push_back({"long banks", long_banks});

  // Few symbols: matches of every length at many offsets.
  shapes.push_back({"four symbols", test::RandomBytes(rng, 8192, 4)});

  // Pieces of one routine in fill.
  Bytes fill(16384, 0xFF);
  const Bytes routine = test::RandomBytes(rng, 200);
  for (std::size_t at = 0; at + 64 < fill.size(); at += 300 + below(600)) {
    const std::size_t from = below(static_cast<std::uint32_t>(routine.size() - 40));
    std::copy_n(routine.begin() + static_cast<std::ptrdiff_t>(from), 8 + below(32),
                fill.begin() + static_cast<std::ptrdiff_t>(at));
  }
  shapes.push_back({"code in fill", fill});
  return shapes;
}

TEST(ParseSlots, DistinctStatesCheapestFirstAndNoOfferLeftOutThatWouldBeKept) {
  for (const SlotShape& shape : SlotShapes()) {
    SCOPED_TRACE(shape.name);
    std::vector<Item> checked;
    ASSERT_NO_THROW(checked = ParseOptimalChecked(shape.data));
    // Making the offers left out changes nothing.
    const std::vector<Item> items = ParseOptimal(shape.data);
    ASSERT_EQ(checked.size(), items.size());
    EXPECT_TRUE(std::equal(checked.begin(), checked.end(), items.begin(), [](const Item& a, const Item& b) {
      return a.kind == b.kind && a.offset == b.offset && a.length == b.length;
    }));
  }
}

}  // namespace
}  // namespace apack
