/*
 * Builds the expected results that the engine's fuzz targets compare against, and handles their
 * files. BlocksOf gets the sizes from SizesOf, refuses an image that does not fit them, then
 * copies out the blocks. UndoCopyMode turns a copy-mode stream back into its block, so the two can
 * be compared. Check aborts the process on any mismatch.
 */
#include "fuzz/engine/fuzz_support.h"

#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <system_error>

namespace quillfold::fuzz {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kHeader = 16;
constexpr std::size_t kBank = 16384;
constexpr std::size_t kChrCap = 131072;

void RemoveScratch() {
  std::error_code ignored;
  fs::remove_all(Scratch(), ignored);
}

Bytes Slice(const std::uint8_t* data, std::size_t at, std::size_t count) {
  return Bytes(data + at, data + at + count);
}

}  // namespace

void Check(bool ok, const std::string& what) {
  if (ok) return;
  std::fprintf(stderr, "engine fuzz check failed: %s\n", what.c_str());
  std::abort();
}

const fs::path& Scratch() {
  static const fs::path dir = [] {
    std::string pattern = (fs::temp_directory_path() / "quillfold-fuzz-XXXXXX").string();
    // mkdtemp fills in the X's in place, so `pattern` then holds the folder's real name.
    Check(mkdtemp(pattern.data()) != nullptr, "cannot make a scratch folder");
    std::atexit(RemoveScratch);
    return fs::path(pattern);
  }();
  return dir;
}

void UseCopyModeCompressor() {
  setenv("QF_TEST_APACK", "copy", 1);
  unsetenv("QF_TEST_APACK_LOG");
  (void)Scratch();
}

void WriteBytes(const fs::path& path, const std::uint8_t* data, std::size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  // Closing flushes the buffer, so a write that fails only then is still seen by the check below.
  out.close();
  Check(!out.fail(), "cannot write " + path.string());
}

std::optional<Bytes> ReadBytes(const fs::path& path) {
  std::error_code error;
  if (!fs::is_regular_file(path, error)) return std::nullopt;
  const auto size = fs::file_size(path, error);
  if (error) return std::nullopt;
  Bytes data(static_cast<std::size_t>(size));
  std::ifstream in(path, std::ios::binary);
  // An empty file gives empty bytes, not nullopt; a file shorter than its reported size fails the
  // read.
  if (!data.empty() && !in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(data.size()))) {
    return std::nullopt;
  }
  return data;
}

std::optional<Bytes> UndoCopyMode(const Bytes& stream) {
  if (stream.size() < 2 || stream[0] != 'Q' || stream[1] != 'F') return std::nullopt;
  // Stopping two short of rend() leaves out the mark: "QFcba" gives "abc", and "QF" alone an empty
  // block.
  return Bytes(stream.rbegin(), stream.rend() - 2);
}

HeaderSizes SizesOf(const std::uint8_t* header) {
  HeaderSizes sizes;
  sizes.nes2 = (header[7] & 0x0C) == 0x08;
  const int prg_high = sizes.nes2 ? header[9] & 0x0F : 0;
  const int chr_high = sizes.nes2 ? header[9] >> 4 : 0;
  sizes.prg_exponent = prg_high == 0x0F;
  sizes.chr_exponent = chr_high == 0x0F;
  auto size = [](int count, int high, std::int64_t unit) {
    if (high != 0x0F) return (std::int64_t{high} * 256 + count) * unit;
    const int exponent = count / 4;
    // Count 59 is E = 14, M = 3: 16384 x 7 = 114688 bytes. E can reach 63, so large ones are cut
    // off before the shift can overflow.
    return exponent >= 40 ? std::int64_t{1} << 40 : (std::int64_t{1} << exponent) * ((count % 4) * 2 + 1);
  };
  sizes.prg = size(header[4], prg_high, 16384);
  sizes.chr = size(header[5], chr_high, 8192);
  return sizes;
}

std::optional<ExpectedBlocks> BlocksOf(const std::uint8_t* rom, std::size_t size, bool trim) {
  if (size < kHeader) return std::nullopt;
  const HeaderSizes sizes = SizesOf(rom);
  if (sizes.prg <= 0 || sizes.prg > 16 * std::int64_t{kBank} || sizes.prg % std::int64_t{kBank} != 0) return std::nullopt;
  const std::size_t full_prg = static_cast<std::size_t>(sizes.prg);
  const std::size_t chr_size = static_cast<std::size_t>(std::min<std::int64_t>(sizes.chr, kChrCap));
  ExpectedBlocks blocks;
  // A banked image needs no CHR bytes to be present: its length is checked for the PRG only.
  if (full_prg == 16 * kBank && !trim) {
    if (size < kHeader + full_prg) return std::nullopt;
    blocks.banked = true;
    for (std::size_t bank = 0; bank < 16; ++bank) blocks.banks.push_back(Slice(rom, kHeader + bank * kBank, kBank));
    return blocks;
  }
  // The full PRG counts even when trimmed, because the CHR lies after all 16 banks.
  if (size < kHeader + full_prg + chr_size) return std::nullopt;
  if (full_prg == 16 * kBank) {
    blocks.prg = Slice(rom, kHeader, 12 * kBank);
    const Bytes last = Slice(rom, kHeader + 15 * kBank, kBank);
    blocks.prg.insert(blocks.prg.end(), last.begin(), last.end());
  } else {
    blocks.prg = Slice(rom, kHeader, full_prg);
  }
  blocks.chr = Slice(rom, kHeader + full_prg, chr_size);
  return blocks;
}

std::uint32_t ReadLe(const Bytes& data, std::size_t at, int width) {
  std::uint32_t value = 0;
  // Goes from the highest byte down: 34h 12h gives 12h, then 1234h. The caller must keep at +
  // width within `data`.
  for (int i = width - 1; i >= 0; --i) value = (value << 8) | data[at + static_cast<std::size_t>(i)];
  return value;
}

}  // namespace quillfold::fuzz
