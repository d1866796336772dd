// Cutting a ROM into the blocks a pack hands to the compressor. Header-only and
// free of I/O, so that the compressor's tests and benchmarks cut ROMs exactly
// as the packer does without linking the engine.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "engine/bytes.h"
#include "engine/ines.h"

namespace quillfold {

// What a block handed to the compressor was.
enum class BlockKind { kPrg, kChr, kBank };

// A block as handed to the compressor (`index` is the bank number for kBank, else 0).
struct PackedBlock {
  BlockKind kind;
  int index;
  Bytes raw;
};

// A ROM cut for packing: the road, the header the packed ROM is built on (PRG
// count 13 when trimmed, CHR count 16 for capped NES 2.0 CHR; tag and CHR
// length are set once the streams exist),
// and the blocks in the order they go to the compressor: the 16 banks for
// APRG, else the PRG then the CHR when there is any.
struct RomCut {
  bool banked = false;
  ines::Header header{};
  std::vector<PackedBlock> blocks;
};

// How many bytes from the start of the file a pack reads: the header and the
// blocks, CHR counted only up to its cap. 0 when the header gives no road
// (no PRG, more than 256 KB of it, or a size that is not whole banks).
constexpr std::int64_t BytesCut(const ines::Header& header, bool trim) {
  const std::int64_t prg = ines::PrgSize(header);
  if (prg <= 0 || prg > ines::kMaxPrgSize || prg % ines::kBankSize != 0) return 0;
  if (prg == ines::kMaxPrgSize && !trim) return ines::kHeaderSize + prg;
  return ines::kHeaderSize + prg + std::min<std::int64_t>(ines::ChrSize(header), ines::kChrCap);
}

// Cuts `rom` (the whole file, header first) as a pack with the trim option
// `trim` does. A ROM with 256 KB of PRG is cut into its 16 banks without
// trimming; with it, into banks 0-11 and 15 as one PRG block. CHR is capped
// at 128 KB. nullopt when the header gives no road or the file is shorter
// than the blocks (the engine refuses such ROMs, with reasons, before it cuts).
inline std::optional<RomCut> CutRom(std::span<const std::uint8_t> rom, bool trim) {
  if (rom.size() < static_cast<std::size_t>(ines::kHeaderSize)) return std::nullopt;
  RomCut cut;
  std::copy_n(rom.begin(), ines::kHeaderSize, cut.header.begin());
  const std::int64_t end = BytesCut(cut.header, trim);
  if (end == 0 || static_cast<std::int64_t>(rom.size()) < end) return std::nullopt;

  auto piece = [&rom](std::int64_t offset, std::int64_t size) {
    const auto from = rom.begin() + static_cast<std::ptrdiff_t>(offset);
    return Bytes(from, from + static_cast<std::ptrdiff_t>(size));
  };
  constexpr std::int64_t kBank = ines::kBankSize;
  const std::int64_t prg = ines::PrgSize(cut.header);
  if (prg == ines::kMaxPrgSize && !trim) {
    cut.banked = true;
    for (int bank = 0; bank < ines::kMaxPrgCount; ++bank) {
      cut.blocks.push_back({BlockKind::kBank, bank, piece(ines::kHeaderSize + bank * kBank, kBank)});
    }
    return cut;
  }
  Bytes prg_block;
  if (prg == ines::kMaxPrgSize) {
    // Trimming keeps banks 0-11 and the last bank, the one that holds the
    // reset vector, and drops banks 12-14.
    cut.header[ines::kPrgCountAt] = ines::kTrimmedPrgCount;
    prg_block = piece(ines::kHeaderSize, ines::kKeptLeadingBanks * kBank);
    const Bytes last = piece(ines::kHeaderSize + (ines::kMaxPrgCount - 1) * kBank, kBank);
    prg_block.insert(prg_block.end(), last.begin(), last.end());
  } else {
    prg_block = piece(ines::kHeaderSize, prg);
  }
  cut.blocks.push_back({BlockKind::kPrg, 0, std::move(prg_block)});
  const std::int64_t chr = end - ines::kHeaderSize - prg;
  if (chr > 0) cut.blocks.push_back({BlockKind::kChr, 0, piece(ines::kHeaderSize + prg, chr)});
  // A NES 2.0 header keeps the high bits of its CHR size in byte 9, where
  // AP32 stores the CHR stream's length: byte 5 alone must then give the CHR
  // packed, so capped CHR reads as 16 units there.
  if (ines::IsNes2(cut.header) && chr == ines::kChrCap && cut.header[ines::kChrCountAt] < 16) {
    cut.header[ines::kChrCountAt] = 16;
  }
  return cut;
}

}  // namespace quillfold
