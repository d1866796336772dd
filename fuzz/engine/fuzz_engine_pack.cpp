// Packs arbitrary bytes as a ROM through PackFile and the test compressor in
// copy mode. Every input must either fail with nothing written at the output
// path, or write a file of exactly the reported size whose layout is
// consistent: the tag, the header bytes kept from the input, the CHR length
// or the bank table, and streams that give back exactly the input's blocks.
// No work folder or stray file may outlive the pack. Bit 0 of input byte 15
// (a byte the packed ROM never keeps) switches trimming on.
#include <cstdlib>
#include <set>
#include <string>

#include "engine/pack.h"
#include "fuzz/engine/fuzz_support.h"
#include "runner/runner.h"

namespace quillfold::fuzz {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kHeader = 16;

Bytes Part(const Bytes& data, std::size_t at, std::size_t end) {
  return Bytes(data.begin() + static_cast<std::ptrdiff_t>(at), data.begin() + static_cast<std::ptrdiff_t>(end));
}

void CheckStream(const Bytes& packed, std::size_t at, std::size_t end, const Bytes& block, const std::string& what) {
  Check(at < end && end <= packed.size(), what + ": stream out of the file");
  const std::optional<Bytes> raw = UndoCopyMode(Part(packed, at, end));
  Check(raw.has_value(), what + ": not a stream the compressor wrote");
  Check(*raw == block, what + ": stream does not hold the input's block");
}

void CheckLayout(const std::uint8_t* data, std::size_t size, bool trim, const Bytes& packed) {
  const std::optional<ExpectedBlocks> blocks = BlocksOf(data, size, trim);
  Check(blocks.has_value(), "packed a ROM shorter than its header says");
  Check(packed.size() >= kHeader, "packed ROM shorter than a header");
  const std::string tag(packed.begin() + 12, packed.begin() + 16);
  if (blocks->banked) {
    Check(tag == "APRG", "16 banks without trimming must give APRG, not " + tag);
    Check(SizesOf(data).chr == 0, "banked packing would drop the CHR");
    Check(std::equal(packed.begin(), packed.begin() + 12, data), "APRG header bytes 0-11 changed");
    Check(packed.size() >= kHeader + 64, "no bank table");
    Check(ReadLe(packed, kHeader, 4) == 64, "bank 0 does not follow the table");
    for (std::size_t bank = 0; bank < 16; ++bank) {
      Check(packed[kHeader + 4 * bank + 3] == 0, "bank table entry with a non-zero fourth byte");
      const std::size_t at = kHeader + ReadLe(packed, kHeader + 4 * bank, 3);
      const std::size_t end = bank < 15 ? kHeader + ReadLe(packed, kHeader + 4 * (bank + 1), 3) : packed.size();
      CheckStream(packed, at, end, blocks->banks[bank], "bank " + std::to_string(bank));
    }
    return;
  }
  Check(tag == "AP32", "expected AP32, not " + tag);
  const HeaderSizes sizes = SizesOf(data);
  const bool trimmed = sizes.prg == 16 * 16384;
  Check(packed[4] == (trimmed ? 13 : data[4]), "PRG count byte");
  // Byte 9 no longer holds a NES 2.0 CHR size's high bits: byte 5 gives capped CHR as 16 units.
  const bool nes2_capped = sizes.nes2 && sizes.chr > 131072 && data[5] < 16;
  Check(packed[5] == (nes2_capped ? 16 : data[5]), "CHR count byte");
  for (std::size_t i = 0; i < 9; ++i) {
    if (i != 4 && i != 5) Check(packed[i] == data[i], "AP32 header byte " + std::to_string(i) + " changed");
  }
  std::size_t prg_at = kHeader;
  if (!blocks->chr.empty()) {
    prg_at += ReadLe(packed, 9, 3);
    CheckStream(packed, kHeader, prg_at, blocks->chr, "CHR");
  } else {
    Check(std::equal(packed.begin() + 9, packed.begin() + 12, data + 9), "bytes 9-11 changed without CHR");
  }
  CheckStream(packed, prg_at, packed.size(), blocks->prg, "PRG");
}

void PackOne(const std::uint8_t* data, std::size_t size) {
  const fs::path& scratch = Scratch();
  const fs::path in = scratch / "rom.nes";
  const fs::path out = scratch / "rom_k.nes";
  const fs::path temp = scratch / "tmp";
  std::error_code ignored;
  fs::remove(out, ignored);
  fs::create_directories(temp);
  WriteBytes(in, data, size);
  const bool trim = size > 15 && (data[15] & 1) != 0;

  std::int32_t result = 0;
  {
    runner::Runner runner({.temp_dir = temp.string(), .apack = QF_FUZZ_TEST_APACK});
    PackContext context{runner, [trim] { return trim; }, {}};
    const Outcome outcome = PackFile(in.string(), out.string(), context);
    result = static_cast<std::int32_t>(outcome.bytes_out);
    Check(result >= 0, "negative pack size");
    Check((result != 0) == (outcome.kind == Outcome::Kind::kPacked), "the kind and the size disagree");
    for (const std::string& line : LogLines(outcome)) {
      Check(!line.empty() && line.find('\n') == std::string::npos, "log line empty or with a line end");
    }
  }
  Check(fs::is_empty(temp), "work folder left after the pack");
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(scratch)) names.insert(entry.path().filename().string());
  if (result == 0) {
    Check(names == std::set<std::string>{"rom.nes", "tmp"}, "a failed pack left a file beside the input");
    return;
  }
  Check(names == std::set<std::string>{"rom.nes", "rom_k.nes", "tmp"}, "stray file beside the packed ROM");
  const std::optional<Bytes> packed = ReadBytes(out);
  Check(packed.has_value(), "reported a size but wrote no packed ROM");
  Check(packed->size() == static_cast<std::size_t>(result), "reported size differs from the file's");
  CheckLayout(data, size, trim, *packed);
}

}  // namespace
}  // namespace quillfold::fuzz

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  quillfold::fuzz::UseCopyModeCompressor();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quillfold::fuzz::PackOne(data, size);
  return 0;
}
