// What both engine fuzz targets share: a scratch folder for the process, whole
// file transfers, the blocks a pack must hand to the compressor for a given
// ROM image, and a check that stops the fuzzer with a message.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine/bytes.h"

namespace quillfold::fuzz {

// Ends the run (a crash for libFuzzer) with `what` when `ok` is false.
void Check(bool ok, const std::string& what);

// A folder made once per process and removed at its exit.
const std::filesystem::path& Scratch();

void WriteBytes(const std::filesystem::path& path, const std::uint8_t* data, std::size_t size);
std::optional<Bytes> ReadBytes(const std::filesystem::path& path);

// Makes the test compressor run in copy mode, unlogged, for every pack of
// this process, and makes the scratch folder.
void UseCopyModeCompressor();

// The test compressor's copy mode ("QF" + the block reversed) undone;
// nullopt when `stream` is not such a stream.
std::optional<Bytes> UndoCopyMode(const Bytes& stream);

// What a 16-byte header says by the rules: NES 2.0 when byte 7 bits 2-3 are
// 2, whose byte 9 then holds the high nibbles of the PRG (bits 0-3) and CHR
// (bits 4-7) counts, or an exponent form when a nibble is Fh; the sizes in
// bytes (an exponent form as 2^E x (2M + 1), no more than 2^40).
struct HeaderSizes {
  bool nes2 = false;
  bool prg_exponent = false;
  bool chr_exponent = false;
  std::int64_t prg = 0;
  std::int64_t chr = 0;
};
HeaderSizes SizesOf(const std::uint8_t* header);

// The blocks a pack of `rom` reads, by the header rules: for AP32 the PRG
// (trimmed to banks 0-11 and 15 when `trim` and 256 KB) and the CHR (capped
// at 128 KB, possibly empty); for APRG the 16 banks. nullopt when the image
// is shorter than the header says. Written out apart from the engine's
// CutRom on purpose: it is the oracle that the engine's cutting is checked by.
struct ExpectedBlocks {
  bool banked = false;
  Bytes prg;
  Bytes chr;
  std::vector<Bytes> banks;
};
std::optional<ExpectedBlocks> BlocksOf(const std::uint8_t* rom, std::size_t size, bool trim);

// Bytes [at, at + width) as a little-endian number.
std::uint32_t ReadLe(const Bytes& data, std::size_t at, int width);

}  // namespace quillfold::fuzz
