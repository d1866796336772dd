// Helpers shared by the apack tests: a tiny stream writer for crafting
// streams bit by bit, generated test data, and access to the shared files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "apack/apack.h"

namespace apack {
// Lets GoogleTest print a status by its name.
inline void PrintTo(Status status, std::ostream* os) { *os << StatusName(status); }
}  // namespace apack

namespace apack::test {

// Writes tag bits and data bytes interleaved the way the depacker reads them.
class StreamWriter {
 public:
  StreamWriter& Byte(std::uint8_t byte);
  StreamWriter& Bits(std::uint32_t value, int count);
  StreamWriter& Gamma(std::uint64_t value);  // value >= 2
  StreamWriter& Literal(std::uint8_t byte) { return Bits(0, 1).Byte(byte); }
  // A normal match with the high part of the offset already biased (h).
  StreamWriter& Normal(std::uint64_t h, std::uint8_t low, std::uint64_t length_code) {
    return Bits(0b10, 2).Gamma(h).Byte(low).Gamma(length_code);
  }
  StreamWriter& Repeat(std::uint64_t length) { return Bits(0b10, 2).Gamma(2).Gamma(length); }
  StreamWriter& Short(std::uint8_t byte) { return Bits(0b110, 3).Byte(byte); }
  StreamWriter& Single(std::uint32_t back) { return Bits(0b111, 3).Bits(back, 4); }
  StreamWriter& End() { return Short(0); }
  const Bytes& bytes() const { return bytes_; }

 private:
  Bytes bytes_;
  std::size_t tag_at_ = 0;
  int tag_bits_left_ = 0;
};

// The shared reference folder, or nullopt when it is not there.
std::optional<std::filesystem::path> SharedDir();
std::optional<Bytes> ReadFile(const std::filesystem::path& path);

struct NamedBlock {
  std::string name;
  Bytes data;
};
// The blocks of every ROM in shared/roms, cut as the packer cuts them
// (sixteen 16 KB banks when there are 16 PRG banks, else PRG and CHR).
std::vector<NamedBlock> RomBlocks(const std::filesystem::path& roms_dir);

Bytes RandomBytes(std::mt19937& rng, std::size_t size, unsigned alphabet = 256);

}  // namespace apack::test

// ---------------------------------------------------------------------------
// Data the tests make themselves: streams written item by item from the
// format's rules, with the data they must depack to, and ROMs shaped like real
// ones (tile sets, program code, fill).

namespace apack::test {

// The items of the format, for counting what a stream holds.
enum class Item { kLiteral, kNormal, kRepeat, kShort, kSingle, kZero, kCount };
const char* ItemName(Item item);


// Writes a stream item by item and, beside it, the data the stream must
// depack to, following the format's rules by itself (neither the depacker
// nor the compressor is involved). Match() picks the item a match needs: a
// repeat match when the offset is the last one set and a literal or single
// byte came last, a short match for 2 or 3 bytes at offsets 1 to 127, else a
// normal match.
class HandStream {
 public:
  explicit HandStream(std::uint8_t first);
  HandStream& Literal(std::uint8_t byte);
  HandStream& Match(std::uint32_t offset, std::uint32_t length);
  // `back` 1 to 15: the byte that many positions back; 0: a zero byte.
  HandStream& Single(std::uint32_t back);
  HandStream& End();

  // Whether Match(offset, length) can be written at this point.
  bool CanMatch(std::uint32_t offset, std::uint32_t length) const;
  bool CanRepeat() const { return !last_was_match_ && r0_ != 0; }
  std::uint32_t r0() const { return r0_; }

  const Bytes& stream() const { return writer_.bytes(); }
  const Bytes& data() const { return data_; }
  int count(Item item) const { return counts_[static_cast<int>(item)]; }

 private:
  void Copy(std::uint32_t offset, std::uint32_t length);

  StreamWriter writer_;
  Bytes data_;
  bool last_was_match_ = false;
  std::uint32_t r0_ = 0;  // 0: no match has set it yet
  int counts_[static_cast<int>(Item::kCount)] = {};
};

// A stream for `data` (not empty) written by a simple greedy choice of items
// with HandStream: the longest match found (repeat matches first), else a
// single byte, else a literal. Ended.
HandStream HandEncode(const Bytes& data);

struct NamedStream {
  std::string name;
  HandStream stream;  // ended
};
// Streams with a known answer: the shapes the shared vectors cover (one and
// two bytes, a long run, noise, a far repeat), every item at the offset
// classes' edges, and tiles, code and fill through HandEncode.
std::vector<NamedStream> HandVectors();

// ROM-shaped data: `tiles` 16-byte CHR tiles (blank, font-like glyphs,
// copies, flipped and shifted copies, dithers, noise); program code of
// `size` bytes (routines, near-copies of routines, pointer tables, text,
// fill up to the interrupt vectors at the end).
Bytes ChrTiles(std::uint32_t seed, std::size_t tiles);
Bytes ProgramCode(std::uint32_t seed, std::size_t size);

struct NamedRom {
  std::string name;
  Bytes image;  // the iNES file
};
// Small iNES ROMs of the shapes the packer handles: PRG and CHR, CHR at its
// 128 KB cap, 16 banks packed bank by bank, fill-only data.
std::vector<NamedRom> GeneratedRoms();

// Writes `roms` into `dir`, one file each.
void WriteRoms(const std::vector<NamedRom>& roms, const std::filesystem::path& dir);

}  // namespace apack::test
