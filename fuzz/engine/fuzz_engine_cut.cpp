// The header rules, the cutting of a ROM into blocks and the packed layouts,
// all in this process (no compressor is started, so a run is quick). The
// input is read as fuzz_engine_ines reads it: a 16-byte header, two bytes
// giving how many bytes the file has beyond (or short of) what the header
// announces, then an option byte (bit 0: trimming). Checked:
//  - CutRom and BytesCut against the blocks written out in fuzz_support
//    (BlocksOf): which ROMs are cut, where each block comes from, the header
//    the packed ROM is built on;
//  - the layouts: the blocks, as streams of literals and runs, laid out as AP32 or
//    APRG the way a pack writes them, are read back by ParsePackedRom,
//    DepackRom, ToInes and VerifyPackedImage to exactly those blocks.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/blocks.h"
#include "engine/ines.h"
#include "engine/unpack.h"
#include "engine/verify.h"
#include "fuzz/engine/fuzz_support.h"

namespace quillfold::fuzz {
namespace {

constexpr std::int64_t kBank = ines::kBankSize;

// The loops that make the test data are left out of coverage: the fuzzer is
// to learn about the engine's code, not this file's, and tracing every
// comparison there costs more than the engine's work.
#define QF_NOT_COVERED __attribute__((no_sanitize("coverage")))

// A stream for `block` made of literals and matches at offset 1: a run of
// four or more copies of the byte before becomes one match. The ROMs made
// here are mostly runs, so their streams are short and quick to depack.
// Tag bytes are reserved where their first bit is needed, as the stream
// format interleaves them.
class RunStream {
 public:
  QF_NOT_COVERED explicit RunStream(const Bytes& block) {
    const std::uint8_t* data = block.data();
    const std::size_t size = block.size();
    out_.reserve(size / 64 + 16);
    out_.push_back(data[0]);
    bool last_was_match = false;
    std::size_t i = 1;
    while (i < size) {
      std::size_t run = 0;
      while (i + run < size && data[i + run] == data[i - 1]) ++run;
      if (run >= 4) {
        // Normal match: bits 1 0, high offset part 0 (gamma 3 after a literal,
        // 2 after a match), low byte 1, length - 2 (offsets below 128).
        Bit(true);
        Bit(false);
        Gamma(last_was_match ? 2 : 3);
        out_.push_back(1);
        Gamma(run - 2);
        i += run;
        last_was_match = true;
      } else {
        Bit(false);
        out_.push_back(data[i]);
        ++i;
        last_was_match = false;
      }
    }
    // The end: a short match with offset 0.
    Bit(true);
    Bit(true);
    Bit(false);
    out_.push_back(0);
  }
  const Bytes& bytes() const { return out_; }

 private:
  QF_NOT_COVERED void Bit(bool one) {
    if (bits_left_ == 0) {
      tag_at_ = out_.size();
      out_.push_back(0);
      bits_left_ = 8;
    }
    --bits_left_;
    if (one) out_.data()[tag_at_] = static_cast<std::uint8_t>(out_.data()[tag_at_] | 1u << bits_left_);
  }
  // value >= 2: its bits below the leading 1, each followed by 1 when more follow.
  QF_NOT_COVERED void Gamma(std::size_t value) {
    int top = 63;
    while ((value >> top & 1u) == 0) --top;
    for (int bit = top - 1; bit >= 0; --bit) {
      Bit((value >> bit & 1u) != 0);
      Bit(bit > 0);
    }
  }

  Bytes out_;
  std::size_t tag_at_ = 0;
  int bits_left_ = 0;
};

// What BytesCut must say, from the header's sizes by the written-out rules.
std::int64_t ExpectedBytesCut(const HeaderSizes& sizes, bool trim) {
  if (sizes.prg <= 0 || sizes.prg > 16 * kBank || sizes.prg % kBank != 0) return 0;
  if (sizes.prg == 16 * kBank && !trim) return 16 + sizes.prg;
  return 16 + sizes.prg + std::min<std::int64_t>(sizes.chr, ines::kChrCap);
}

QF_NOT_COVERED Bytes MakeRom(const ines::Header& h, int delta) {
  // The length the header announces, counting only the CHR a pack reads.
  const HeaderSizes sizes = SizesOf(h.data());
  const std::int64_t prg = sizes.prg <= 16 * kBank ? sizes.prg : 0;
  const std::int64_t announced = 16 + prg + std::min<std::int64_t>(sizes.chr, ines::kChrCap);
  const std::int64_t length = std::max<std::int64_t>(0, announced + delta);
  Bytes rom(h.begin(), h.end());
  rom.resize(static_cast<std::size_t>(length));
  // Every 8 KB unit starts with its number and a mark, then holds one byte of
  // its own: a block taken from the wrong place, by a unit or by a byte, shows.
  for (std::size_t at = 16, unit = 0; at < rom.size(); at += 8192, ++unit) {
    const std::size_t end = std::min(rom.size(), at + 8192);
    std::fill(rom.begin() + static_cast<std::ptrdiff_t>(at), rom.begin() + static_cast<std::ptrdiff_t>(end),
              static_cast<std::uint8_t>(unit * 37 + 11));
    rom[at] = static_cast<std::uint8_t>(unit);
    if (at + 1 < end) rom[at + 1] = static_cast<std::uint8_t>(0xA5 ^ unit);
  }
  return rom;
}

void CheckCut(const Bytes& rom, const ines::Header& h, bool trim, const std::optional<RomCut>& cut) {
  const HeaderSizes sizes = SizesOf(h.data());
  const std::int64_t end = BytesCut(h, trim);
  Check(end == ExpectedBytesCut(sizes, trim), "BytesCut differs from the header rules");
  Check(cut.has_value() == (end != 0 && static_cast<std::int64_t>(rom.size()) >= end),
        "CutRom cuts exactly the ROMs that hold the bytes a pack reads");
  if (!cut) return;

  const bool full_prg = sizes.prg == 16 * kBank;
  const bool banked = full_prg && !trim;
  Check(cut->banked == banked, "the road: banked exactly for 256 KB of PRG without trimming");
  // The packed ROM's header: PRG count 13 when trimmed; for NES 2.0, whose
  // byte 9 the CHR stream length takes, CHR capped at 128 KB reads as 16 units.
  const bool chr_capped = !banked && std::min<std::int64_t>(sizes.chr, ines::kChrCap) == ines::kChrCap;
  for (std::size_t i = 0; i < 16; ++i) {
    std::uint8_t expected = h[i];
    if (i == 4 && full_prg && trim) expected = ines::kTrimmedPrgCount;
    if (i == 5 && sizes.nes2 && chr_capped && h[5] < 16) expected = 16;
    Check(cut->header[i] == expected, "cut header byte " + std::to_string(i));
  }

  const std::optional<ExpectedBlocks> oracle = BlocksOf(rom.data(), rom.size(), trim);
  Check(oracle.has_value(), "cut a ROM shorter than its header says");
  if (banked) {
    Check(cut->blocks.size() == 16, "16 banks");
    for (std::size_t bank = 0; bank < 16; ++bank) {
      const PackedBlock& block = cut->blocks[bank];
      Check(block.kind == BlockKind::kBank && block.index == static_cast<int>(bank) &&
                block.raw == oracle->banks[bank],
            "bank " + std::to_string(bank) + " is not the input's");
    }
    return;
  }
  Check(!cut->blocks.empty() && cut->blocks[0].kind == BlockKind::kPrg && cut->blocks[0].index == 0 &&
            cut->blocks[0].raw == oracle->prg,
        "PRG block");
  if (oracle->chr.empty()) {
    Check(cut->blocks.size() == 1, "a CHR block for a ROM without CHR");
  } else {
    Check(cut->blocks.size() == 2 && cut->blocks[1].kind == BlockKind::kChr && cut->blocks[1].raw == oracle->chr,
          "CHR block");
  }
}

// The packed ROM a pack would write for `cut`, with `streams[i]` for block i.
Bytes Layout(const RomCut& cut, const std::vector<Bytes>& streams) {
  ines::Header header = cut.header;
  Bytes body;
  if (cut.banked) {
    body.resize(ines::kBankTableSize, 0);
    for (std::size_t i = 0; i < cut.blocks.size(); ++i) {
      ines::WriteLe(body, static_cast<std::size_t>(4 * cut.blocks[i].index), 3, static_cast<std::uint32_t>(body.size()));
      body.insert(body.end(), streams[i].begin(), streams[i].end());
    }
    ines::SetTag(header, ines::kTagAprg);
  } else {
    const Bytes& prg = streams[0];
    if (cut.blocks.size() > 1) {
      const Bytes& chr = streams[1];
      ines::WriteLe(header, ines::kChrLengthAt, 3, static_cast<std::uint32_t>(chr.size()));
      body = chr;
    }
    body.insert(body.end(), prg.begin(), prg.end());
    ines::SetTag(header, ines::kTagAp32);
  }
  Bytes image(header.begin(), header.end());
  image.insert(image.end(), body.begin(), body.end());
  return image;
}

void CheckLayout(const RomCut& cut) {
  std::size_t total = 0;
  std::vector<Bytes> streams;
  for (const PackedBlock& block : cut.blocks) {
    streams.push_back(RunStream(block.raw).bytes());
    total += block.raw.size();
  }
  const Bytes image = Layout(cut, streams);
  std::string why;
  const std::optional<PackedRom> parsed = ParsePackedRom(image, &why);
  Check(parsed.has_value(), "a layout as a pack writes it is refused: " + why);
  Check(parsed->layout == (cut.banked ? PackedRom::Layout::kAprg : PackedRom::Layout::kAp32), "layout");
  // The streams are found exactly where they were laid.
  if (cut.banked) {
    Check(parsed->prg_streams == streams, "APRG bank streams");
  } else {
    Check(parsed->prg_streams.size() == 1 && parsed->prg_streams[0] == streams[0], "AP32 PRG stream");
    Check(parsed->chr_stream == (streams.size() > 1 ? streams[1] : Bytes()), "AP32 CHR stream");
  }
  // Depacking costs most of a run: the whole ROM is depacked once by the
  // verification below, and once more through DepackRom for small ROMs.
  if (total <= 65536) {
    const std::optional<DepackedRom> depacked = DepackRom(*parsed, &why);
    Check(depacked.has_value(), "a layout as a pack writes it does not depack: " + why);
    Bytes prg;
    Bytes chr;
    for (const PackedBlock& block : cut.blocks) {
      Bytes& to = block.kind == BlockKind::kChr ? chr : prg;
      to.insert(to.end(), block.raw.begin(), block.raw.end());
    }
    Check(depacked->prg == prg, "depacked PRG differs from the blocks");
    Check(depacked->chr == chr, "depacked CHR differs from the blocks");
    const Bytes ines_image = ToInes(*depacked);
    Check(ines_image.size() == 16 + prg.size() + chr.size(), "iNES image size");
    Check(std::equal(ines_image.begin(), ines_image.begin() + 9, image.begin()), "iNES header bytes 0-8");
  }
  Check(VerifyPackedImage(image, cut.blocks).empty(), "the layout does not verify against its own blocks");

  // Without its tag it is no packed ROM at all.
  Bytes untagged = image;
  untagged[ines::kTagAt] = 'X';
  Check(!ParsePackedRom(untagged, &why).has_value() && !why.empty(), "a packed ROM without its tag is read");
}

}  // namespace
}  // namespace quillfold::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quillfold;
  ines::Header header{};
  std::copy(data, data + std::min<std::size_t>(size, 16), header.begin());
  // Bytes 16-17: a signed offset from the announced length, -512 to 511.
  const int raw_delta = size > 17 ? (data[16] | (data[17] << 8)) : 0;
  const int delta = (raw_delta % 1024) - 512;
  const bool trim = size > 18 && (data[18] & 1) != 0;
  const Bytes rom = fuzz::MakeRom(header, delta);
  const std::optional<RomCut> cut = CutRom(rom, trim);
  fuzz::CheckCut(rom, header, trim, cut);
  // The layouts are checked for the ROMs a pack goes on to pack: it refuses
  // files without the "NES" signature, with a trainer or with a size in
  // exponent form before it cuts them.
  const fuzz::HeaderSizes sizes = fuzz::SizesOf(header.data());
  const bool packable = header[0] == 'N' && header[1] == 'E' && header[2] == 'S' && (header[6] & 0x04) == 0 &&
                        !sizes.prg_exponent && !sizes.chr_exponent;
  if (cut && packable) fuzz::CheckLayout(*cut);
  return 0;
}
