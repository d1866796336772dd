// A guard on compression: the packed total of a fixed corpus, generated here
// in the shapes NES data is made of, may not grow above the bound below.
// When the packer improves, lower the bound to the new total (the failure
// message prints it); never raise it to let a change through.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "apack/apack.h"

namespace apack {
namespace {

// The corpus's packed total when the bound was last lowered.
constexpr std::size_t kBoundBytes = 7789;

// A fixed generator, so that the corpus is the same everywhere (the
// standard distributions may differ between libraries; this does not).
class Generator {
 public:
  explicit Generator(std::uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ull + 1) {}
  std::uint32_t Next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return static_cast<std::uint32_t>(state_ >> 16);
  }
  std::uint32_t Below(std::uint32_t n) { return Next() % n; }
  std::uint8_t Byte() { return static_cast<std::uint8_t>(Next()); }

 private:
  std::uint64_t state_;
};

// A 2-bit-plane tile (16 bytes) of a small shape: a few rows set in a box.
Bytes ShapeTile(Generator& g) {
  Bytes tile(16, 0);
  const std::uint32_t top = g.Below(4), height = 2 + g.Below(5);
  for (std::uint32_t row = top; row < std::min(8u, top + height); ++row) {
    const std::uint8_t bits = static_cast<std::uint8_t>((0xFFu >> g.Below(4)) & (0xFFu << g.Below(4)));
    tile[row] = bits;
    if (g.Below(2) != 0) tile[8 + row] = static_cast<std::uint8_t>(bits & g.Byte());
  }
  return tile;
}

struct Block {
  std::string name;
  Bytes data;
};

std::vector<Block> Corpus() {
  std::vector<Block> corpus;
  Generator g(2024);

  // CHR banks that repeat one tile set, each copy with a few edits.
  Bytes tile_set;
  for (int t = 0; t < 64; ++t) {
    const Bytes tile = ShapeTile(g);
    tile_set.insert(tile_set.end(), tile.begin(), tile.end());
  }
  Bytes banks;
  for (int copy = 0; copy < 32; ++copy) {
    Bytes edited = tile_set;
    for (std::uint32_t e = g.Below(6); e > 0; --e) edited[g.Below(1024)] ^= static_cast<std::uint8_t>(1u << g.Below(8));
    banks.insert(banks.end(), edited.begin(), edited.end());
  }
  corpus.push_back({"tile banks", banks});

  // Sparse tiles: a single set bit in otherwise empty tiles, then long empty runs.
  Bytes sparse(8192, 0);
  for (std::size_t tile = 0; tile < 256; ++tile) {
    if (tile % 64 >= 40) continue;
    sparse[16 * tile + g.Below(16)] = static_cast<std::uint8_t>(1u << (tile % 8));
  }
  corpus.push_back({"sparse tiles", sparse});

  // Sprites: shapes, mirrored and repeated, among empty tiles.
  Bytes sprites;
  std::vector<Bytes> shapes;
  for (int s = 0; s < 40; ++s) shapes.push_back(ShapeTile(g));
  while (sprites.size() < 8192) {
    if (g.Below(3) == 0) {
      sprites.insert(sprites.end(), 16, 0);
      continue;
    }
    Bytes tile = shapes[g.Below(40)];
    if (g.Below(4) == 0) std::reverse(tile.begin(), tile.begin() + 8);
    sprites.insert(sprites.end(), tile.begin(), tile.end());
  }
  sprites.resize(8192);
  corpus.push_back({"sprites", sprites});

  // A PRG bank: code islands and tables in 0xFF fill.
  Bytes fill(32768, 0xFF);
  Bytes routine;
  for (int i = 0; i < 48; ++i) {
    static constexpr std::uint8_t kOpcodes[] = {0xA9, 0x8D, 0xAD, 0x20, 0x60, 0xE8, 0xC8, 0xD0, 0x4C, 0xBD};
    routine.push_back(kOpcodes[g.Below(10)]);
    routine.push_back(g.Byte());
    if (g.Below(2) != 0) routine.push_back(static_cast<std::uint8_t>(0x80 + g.Below(8)));
  }
  for (std::size_t at = 0; at + 400 < fill.size(); at += 1500 + g.Below(3000)) {
    std::size_t p = at;
    for (int piece = 0; piece < 4; ++piece) {
      const std::size_t from = g.Below(static_cast<std::uint32_t>(routine.size() - 24));
      const std::size_t length = 8 + g.Below(16);
      for (std::size_t i = 0; i < length; ++i) fill[p++] = routine[from + i];
      fill[p++] = g.Byte();  // an operand that differs
    }
    for (std::uint32_t entry = 0; entry < 16; ++entry) {  // a pointer table
      fill[p++] = static_cast<std::uint8_t>(entry * 7 + g.Below(3));
      fill[p++] = static_cast<std::uint8_t>(0x80 + entry / 4);
    }
  }
  corpus.push_back({"code in fill", fill});

  // Text: words from a small vocabulary.
  static constexpr const char* kWords[] = {"the ", "sword ", "of ", "light ", "cave ", "north ",
                                           "you ", "found ", "a ", "key ", "door ", "is ", "locked "};
  Bytes text;
  while (text.size() < 6000) {
    const std::string word = kWords[g.Below(13)];
    text.insert(text.end(), word.begin(), word.end());
  }
  corpus.push_back({"text", text});

  // Noise, which nothing packs.
  Bytes noise(3000);
  for (auto& b : noise) b = g.Byte();
  corpus.push_back({"noise", noise});
  return corpus;
}

TEST(RatioGuard, CorpusTotalWithinBound) {
  std::size_t total = 0;
  std::string sizes;
  for (const Block& block : Corpus()) {
    const Bytes stream = Compress(block.data);
    ASSERT_EQ(Decompress(stream).data, block.data) << block.name;
    total += stream.size();
    sizes += " " + block.name + " " + std::to_string(block.data.size()) + " -> " +
             std::to_string(stream.size()) + ";";
  }
  EXPECT_LE(total, kBoundBytes) << "packed total " << total << " bytes:" << sizes;
}

}  // namespace
}  // namespace apack
