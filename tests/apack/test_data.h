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
