#include "test_data.h"

#include <algorithm>
#include <fstream>
#include <iterator>

#include "engine/blocks.h"

namespace apack::test {

StreamWriter& StreamWriter::Byte(std::uint8_t byte) {
  bytes_.push_back(byte);
  return *this;
}

StreamWriter& StreamWriter::Bits(std::uint32_t value, int count) {
  for (int i = count - 1; i >= 0; --i) {
    if (tag_bits_left_ == 0) {
      tag_at_ = bytes_.size();
      bytes_.push_back(0);
      tag_bits_left_ = 8;
    }
    --tag_bits_left_;
    if (value >> i & 1u) bytes_[tag_at_] = static_cast<std::uint8_t>(bytes_[tag_at_] | 1u << tag_bits_left_);
  }
  return *this;
}

StreamWriter& StreamWriter::Gamma(std::uint64_t value) {
  int top = 63;
  while ((value >> top & 1u) == 0) --top;
  for (int i = top - 1; i >= 0; --i) {
    Bits(static_cast<std::uint32_t>(value >> i & 1u), 1);
    Bits(i > 0 ? 1u : 0u, 1);
  }
  return *this;
}

std::optional<std::filesystem::path> SharedDir() {
  const std::filesystem::path dir(QUILLFOLD_SHARED_DIR);
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) return std::nullopt;
  return dir;
}

std::optional<Bytes> ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<NamedBlock> RomBlocks(const std::filesystem::path& roms_dir) {
  std::vector<std::filesystem::path> roms;
  for (const auto& entry : std::filesystem::directory_iterator(roms_dir)) roms.push_back(entry.path());
  std::sort(roms.begin(), roms.end());

  std::vector<NamedBlock> blocks;
  for (const auto& path : roms) {
    const std::optional<Bytes> rom = ReadFile(path);
    if (!rom) continue;
    std::optional<quillfold::RomCut> cut = quillfold::CutRom(*rom, false);
    if (!cut) continue;
    for (quillfold::PackedBlock& block : cut->blocks) {
      std::string name = block.kind == quillfold::BlockKind::kPrg   ? "prg"
                         : block.kind == quillfold::BlockKind::kChr ? "chr"
                         : "bank" + std::string(block.index < 10 ? "0" : "") + std::to_string(block.index);
      blocks.push_back({path.filename().string() + ":" + name, std::move(block.raw)});
    }
  }
  return blocks;
}

Bytes RandomBytes(std::mt19937& rng, std::size_t size, unsigned alphabet) {
  std::uniform_int_distribution<unsigned> byte(0, alphabet - 1);
  Bytes data(size);
  for (auto& b : data) b = static_cast<std::uint8_t>(byte(rng));
  return data;
}

}  // namespace apack::test
