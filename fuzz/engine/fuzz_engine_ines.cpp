// The iNES header rules. The input is a 16-byte header, then two bytes
// giving how many bytes the file has beyond (or short of) what the header
// announces, then an option byte (bit 0: trimming; bit 1: bytes 0-2 as
// given, else "NES"). From them a ROM image is
// built with distinct data in every block, so that any header, any length
// around the boundaries the rules care about, and both roads of a 256 KB ROM
// are reached without huge inputs. Checked: the ines.h field functions
// against the rules written out here, and a whole PackFile of the image:
// whether it packs, the exact warning and refusal lines in their order, and
// the blocks it hands to the compressor.
#include <array>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/ines.h"
#include "engine/pack.h"
#include "fuzz/engine/fuzz_support.h"
#include "runner/runner.h"

namespace quillfold::fuzz {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kBank = 16384;
constexpr std::size_t kChrCap = 131072;

// The mapper number by the rules: bytes 6 and 7 (and byte 8's low nibble for
// NES 2.0); for other headers byte 6 alone when byte 8 is not zero.
int MapperByTheRules(const ines::Header& h) {
  if ((h[7] & 0x0C) == 0x08) return (h[6] >> 4) | (h[7] & 0xF0) | ((h[8] & 0x0F) << 8);
  return h[8] != 0 ? (h[6] >> 4) : ((h[6] >> 4) | (h[7] & 0xF0));
}

void CheckFieldFunctions(const ines::Header& h) {
  Check(ines::PrgCount(h) == h[4] && ines::ChrCount(h) == h[5], "counts are bytes 4 and 5");
  const HeaderSizes sizes = SizesOf(h.data());
  Check(ines::IsNes2(h) == sizes.nes2, "NES 2.0 is byte 7 bits 2-3 = 2");
  Check(ines::PrgSize(h) == sizes.prg && ines::ChrSize(h) == sizes.chr, "sizes by the iNES and NES 2.0 rules");
  Check(ines::PrgSizeIsExponent(h) == sizes.prg_exponent && ines::ChrSizeIsExponent(h) == sizes.chr_exponent,
        "exponent forms");
  Check(ines::HasTrainer(h) == ((h[6] & 4) != 0), "trainer is byte 6 bit 2");
  Check(ines::HasInesSignature(h) == (h[0] == 'N' && h[1] == 'E' && h[2] == 'S'), "signature is bytes 0-2");
  const int mapper = ines::MapperNumber(h);
  const int expected = MapperByTheRules(h);
  Check(mapper == expected, "mapper number from bytes 6-8");
  static constexpr int kSupported[] = {0, 1, 2, 3, 4, 7, 9, 11, 66, 71, 99, 180};
  bool listed = false;
  for (const int m : kSupported) listed = listed || m == mapper;
  Check(ines::IsSupportedMapper(mapper) == listed, "supported mapper set");

  ines::Header tagged = h;
  ines::SetTag(tagged, ines::kTagAp32);
  for (std::size_t i = 0; i < 16; ++i) {
    Check(tagged[i] == (i >= 12 ? ines::kTagAp32[i - 12] : h[i]), "SetTag writes bytes 12-15 only");
  }
  // Little-endian fields of every width at every place they fit.
  const std::uint32_t value = (std::uint32_t{h[0]} << 24) | (std::uint32_t{h[1]} << 16) |
                              (std::uint32_t{h[2]} << 8) | h[3];
  for (int width = 1; width <= 4; ++width) {
    const std::size_t at = h[9] % static_cast<std::size_t>(17 - width);
    std::array<std::uint8_t, 16> bytes = h;
    ines::WriteLe(bytes, at, width, value);
    const std::uint32_t mask = width == 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1;
    Check(ines::ReadLe(bytes, at, width) == (value & mask), "ReadLe gives back what WriteLe stored");
    for (std::size_t i = 0; i < 16; ++i) {
      if (i < at || i >= at + static_cast<std::size_t>(width)) Check(bytes[i] == h[i], "WriteLe stays in its field");
    }
    Check(bytes[at] == (value & 0xFF), "WriteLe puts the low byte first");
  }
}

// What PackFile must log and whether it must pack, by the rules.
struct Expected {
  std::vector<std::string> lines;
  bool packs = false;
};

Expected Rules(const ines::Header& h, std::int64_t length, bool trim) {
  Expected e;
  if (length <= 31) return e;
  if (h[0] != 'N' || h[1] != 'E' || h[2] != 'S') {
    e.lines = {"Rom does not begin with NES: it is not an iNES ROM."};
    return e;
  }
  const std::string tag(h.begin() + 12, h.end());
  if (tag == "AP32" || tag == "APRG") {
    e.lines = {"Rom is already packed: it carries the " + tag + " tag."};
    return e;
  }
  if ((h[6] & 4) != 0) {
    e.lines = {"Rom has a 512-byte trainer.  A packed ROM has no place for it."};
    return e;
  }
  const HeaderSizes sizes = SizesOf(h.data());
  if (sizes.prg > 16 * std::int64_t{kBank}) {
    e.lines = {"Rom has more than 256k of PRG ROM.  Don't even think about it."};
    return e;
  }
  if (sizes.prg == 0) {
    e.lines = {"Rom has no PRG ROM."};
    return e;
  }
  if (sizes.prg_exponent || (sizes.chr_exponent && sizes.chr <= std::int64_t{kChrCap})) {
    e.lines = {"Rom gives its size as a NES 2.0 exponent.  A packed ROM has no place for that size."};
    return e;
  }
  const bool banked_size = sizes.prg == 16 * std::int64_t{kBank};
  if (banked_size && !trim) {
    if (sizes.chr != 0) {
      e.lines = {"Rom has 256k of PRG ROM and CHR ROM.  Packed bank by bank it would lose its CHR; "
                 "trim the PRG to pack it."};
      return e;
    }
    const std::int64_t needed = 16 + 16 * std::int64_t{kBank};
    if (length < needed) {
      e.lines = {"Rom is " + std::to_string(needed - length) + " bytes shorter than its header says."};
      return e;
    }
    if (length > needed) {
      e.lines = {"Warning: Rom has " + std::to_string(length - needed) + " bytes after its PRG and CHR data; they are not packed."};
    }
    e.packs = true;  // banked packing checks no mapper
    return e;
  }
  if (banked_size) e.lines.push_back("Warning: 256k of PRG ROM.  Trimming down to 208k.  Only DW2 can survive this.");
  if (sizes.chr > std::int64_t{kChrCap}) e.lines.push_back("Warning: Trimming CHR size down to 128k!");
  const std::int64_t needed = 16 + sizes.prg + std::min<std::int64_t>(sizes.chr, kChrCap);
  if (length < needed) {
    e.lines.push_back("Rom is " + std::to_string(needed - length) + " bytes shorter than its header says.");
    return e;
  }
  // Bytes past the whole PRG and CHR (uncapped) draw a warning.
  if (const std::int64_t after = length - 16 - sizes.prg - sizes.chr; after > 0) {
    e.lines.push_back("Warning: Rom has " + std::to_string(after) + " bytes after its PRG and CHR data; they are not packed.");
  }
  const int mapper = MapperByTheRules(h);
  if (!ines::IsSupportedMapper(mapper)) e.lines.push_back("Warning: Mapper " + std::to_string(mapper) + " is unsupported!");
  e.packs = true;
  return e;
}

void CheckPack(const ines::Header& h, int delta, bool trim) {
  // The length the header announces, counting only the PRG and CHR a pack
  // can read (none of a PRG above 256 KB, CHR up to its cap).
  const HeaderSizes sizes = SizesOf(h.data());
  const std::int64_t announced = 16 + (sizes.prg <= 16 * std::int64_t{kBank} ? sizes.prg : 0) +
                                 std::min<std::int64_t>(sizes.chr, kChrCap);
  const std::int64_t length = std::max<std::int64_t>(0, announced + delta);
  Bytes rom(h.begin(), h.end());
  rom.resize(static_cast<std::size_t>(length));
  // Every 8 KB unit numbered, so that blocks taken from the wrong place show.
  for (std::size_t i = 16; i < rom.size(); ++i) {
    rom[i] = static_cast<std::uint8_t>(i % 8192 < 2 ? (i - 16) / 8192 : (i * 7 + (i - 16) / 8192) % 251);
  }

  const fs::path& scratch = Scratch();
  const fs::path in = scratch / "header.nes";
  const fs::path out = scratch / "header_k.nes";
  const fs::path temp = scratch / "tmp";
  std::error_code ignored;
  fs::remove(out, ignored);
  fs::create_directories(temp);
  WriteBytes(in, rom.data(), rom.size());

  runner::Runner runner({.temp_dir = temp.string(), .apack = QF_FUZZ_TEST_APACK});
  std::vector<PackedBlock> handed;
  PackContext context{runner, [trim] { return trim; },
                      [&handed](BlockKind kind, int index, const Bytes& raw) { handed.push_back({kind, index, raw}); }};
  const Outcome outcome = PackFile(in.string(), out.string(), context);
  const auto result = static_cast<std::int32_t>(outcome.bytes_out);
  std::vector<std::string> lines;
  for (const Diagnostic& diagnostic : outcome.diagnostics) {
    Check(!diagnostic.code.empty(), "a diagnostic without a code");
    lines.push_back(diagnostic.text);
  }

  const Expected expected = Rules(h, length, trim);
  Check(lines == expected.lines, "log lines differ from the rules' (first: " +
                                     (lines.empty() ? std::string("none") : lines[0]) + ")");
  Check((result != 0) == expected.packs, expected.packs ? "a ROM the rules accept was not packed"
                                                        : "a ROM the rules refuse was packed");
  if (!expected.packs) {
    Check(handed.empty() && !fs::exists(out), "a refused ROM wrote output");
    return;
  }
  const std::optional<Bytes> packed = ReadBytes(out);
  Check(packed && packed->size() == static_cast<std::size_t>(result), "packed size differs from the file's");
  const std::optional<ExpectedBlocks> blocks = BlocksOf(rom.data(), rom.size(), trim);
  Check(blocks.has_value(), "packed a ROM shorter than its header says");
  if (blocks->banked) {
    Check(handed.size() == 16, "banked packing hands 16 banks");
    for (std::size_t bank = 0; bank < 16; ++bank) {
      Check(handed[bank].kind == BlockKind::kBank && handed[bank].index == static_cast<int>(bank) &&
                handed[bank].raw == blocks->banks[bank],
            "bank " + std::to_string(bank) + " is not the input's");
    }
    return;
  }
  Check(!handed.empty() && handed[0].kind == BlockKind::kPrg && handed[0].raw == blocks->prg, "PRG block");
  if (blocks->chr.empty()) {
    Check(handed.size() == 1, "a CHR block for a ROM without CHR");
  } else {
    Check(handed.size() == 2 && handed[1].kind == BlockKind::kChr && handed[1].raw == blocks->chr, "CHR block");
  }
  const bool nes2_capped = sizes.nes2 && sizes.chr > std::int64_t{kChrCap} && h[5] < 16;
  Check((*packed)[4] == (sizes.prg == 16 * std::int64_t{kBank} ? 13 : h[4]) && (*packed)[5] == (nes2_capped ? 16 : h[5]),
        "counts in the packed header");
}

}  // namespace
}  // namespace quillfold::fuzz

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  quillfold::fuzz::UseCopyModeCompressor();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quillfold::ines::Header header{};
  std::copy(data, data + std::min<std::size_t>(size, 16), header.begin());
  // Bytes 16-17: a signed offset from the announced length, -512 to 511.
  const int raw_delta = size > 17 ? (data[16] | (data[17] << 8)) : 0;
  const int delta = (raw_delta % 1024) - 512;
  const bool trim = size > 18 && (data[18] & 1) != 0;
  // Bytes 0-2 are "NES" unless bit 1 of the option byte keeps them as given,
  // so that the search spends its time past the signature.
  if (size <= 18 || (data[18] & 2) == 0) std::copy_n("NES", 3, header.begin());
  quillfold::fuzz::CheckFieldFunctions(header);
  quillfold::fuzz::CheckPack(header, delta, trim);
  return 0;
}
