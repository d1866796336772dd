#include "engine/unpack.h"

#include <algorithm>

#include "apack/apack.h"
#include "engine/batch.h"

namespace quillfold {
namespace {

bool HasTag(const Bytes& file, const std::array<std::uint8_t, 4>& tag) {
  return std::equal(tag.begin(), tag.end(), file.begin() + ines::kTagAt);
}

Bytes Range(const Bytes& file, std::size_t from, std::size_t to) {
  return Bytes(file.begin() + static_cast<std::ptrdiff_t>(from), file.begin() + static_cast<std::ptrdiff_t>(to));
}

std::optional<PackedRom> Fail(std::string* error, std::string why) {
  if (error != nullptr) *error = std::move(why);
  return std::nullopt;
}

// Depacks one stream, which must end exactly where the stream does.
std::optional<Bytes> DepackStream(const Bytes& stream, const std::string& what, std::string* error) {
  apack::DecodeResult result = apack::Decompress(stream);
  if (result.status != apack::Status::kOk) {
    if (error != nullptr) *error = "the " + what + " stream is " + std::string(apack::StatusName(result.status));
    return std::nullopt;
  }
  if (result.consumed != stream.size()) {
    if (error != nullptr) *error = "the " + what + " stream has bytes after its end";
    return std::nullopt;
  }
  return std::move(result.data);
}

}  // namespace

std::optional<PackedRom> ParsePackedRom(const Bytes& file, std::string* error) {
  const std::size_t size = file.size();
  if (size <= static_cast<std::size_t>(ines::kHeaderSize)) return Fail(error, "it is too short");
  PackedRom rom;
  std::copy_n(file.begin(), ines::kHeaderSize, rom.header.begin());

  if (HasTag(file, ines::kTagAp32)) {
    rom.layout = PackedRom::Layout::kAp32;
    std::size_t prg_start = ines::kHeaderSize;
    if (ines::ChrCount(rom.header) > 0) {
      const std::size_t chr_length = ines::ReadLe(file, ines::kChrLengthAt, 3);
      prg_start += chr_length;
      if (chr_length == 0 || prg_start >= size) return Fail(error, "its CHR stream length runs past the end");
      rom.chr_stream = Range(file, ines::kHeaderSize, prg_start);
    }
    rom.prg_streams.push_back(Range(file, prg_start, size));
    return rom;
  }

  if (HasTag(file, ines::kTagAprg)) {
    rom.layout = PackedRom::Layout::kAprg;
    constexpr std::size_t kTable = ines::kHeaderSize;
    if (size <= kTable + ines::kBankTableSize) return Fail(error, "its bank table is cut short");
    const std::size_t body = size - kTable;
    std::vector<std::size_t> offsets;
    for (int bank = 0; bank < ines::kBankTableEntries; ++bank) {
      const std::size_t at = kTable + 4 * static_cast<std::size_t>(bank);
      if (file[at + 3] != 0) return Fail(error, "bank table entry " + std::to_string(bank) + " is malformed");
      offsets.push_back(ines::ReadLe(file, at, 3));
    }
    offsets.push_back(body);
    if (offsets[0] != static_cast<std::size_t>(ines::kBankTableSize)) {
      return Fail(error, "its bank table does not start at 64");
    }
    for (std::size_t bank = 0; bank < static_cast<std::size_t>(ines::kBankTableEntries); ++bank) {
      if (offsets[bank + 1] <= offsets[bank] || offsets[bank + 1] > body) {
        return Fail(error, "bank " + std::to_string(bank) + " has no stream");
      }
      rom.prg_streams.push_back(Range(file, kTable + offsets[bank], kTable + offsets[bank + 1]));
    }
    return rom;
  }
  return Fail(error, "it carries neither the AP32 nor the APRG tag");
}

std::optional<DepackedRom> DepackRom(const PackedRom& rom, std::string* error) {
  DepackedRom out;
  out.header = rom.header;
  for (std::size_t i = 0; i < rom.prg_streams.size(); ++i) {
    const std::string what = rom.layout == PackedRom::Layout::kAprg ? "bank " + std::to_string(i) : "PRG";
    std::optional<Bytes> prg = DepackStream(rom.prg_streams[i], what, error);
    if (!prg) return std::nullopt;
    AddArray(out.prg, *prg);
  }
  if (!rom.chr_stream.empty()) {
    std::optional<Bytes> chr = DepackStream(rom.chr_stream, "CHR", error);
    if (!chr) return std::nullopt;
    out.chr = std::move(*chr);
  }
  return out;
}

Bytes ToInes(const DepackedRom& rom) {
  Bytes image(rom.header.begin(), rom.header.begin() + 9);
  image.resize(ines::kHeaderSize, 0);
  AddArray(image, rom.prg);
  AddArray(image, rom.chr);
  return image;
}

std::int32_t UnpackFile(const std::string& inFile, const std::string& outFile, std::string* why) {
  const std::optional<Bytes> file = ReadWholeFile(inFile);
  if (!file) {
    *why = "cannot read it";
    return 0;
  }
  const std::optional<PackedRom> packed = ParsePackedRom(*file, why);
  if (!packed) {
    *why = "not a packed ROM: " + *why;
    return 0;
  }
  const std::optional<DepackedRom> depacked = DepackRom(*packed, why);
  if (!depacked) return 0;
  const Bytes image = ToInes(*depacked);
  if (!ReplaceFile(outFile, image, {}, why)) {
    *why = "cannot write " + outFile + ": " + *why;
    return 0;
  }
  return GetArrSize(image);
}

std::string UnpackedPath(const std::string& inFile) { return PathWithSuffix(inFile, "_u.nes"); }

std::int32_t UnpackAndReport(const std::string& inFile, ActivityLog& log) {
  const std::string out = UnpackedPath(inFile);
  std::string why;
  const std::int32_t size = UnpackFile(inFile, out, &why);
  if (size == 0) {
    log.TextOut("Unable to unpack " + inFile + ": " + why);
  } else {
    log.TextOut("Unpacked " + inFile + " into " + out + " (" + std::to_string(size) + " bytes).");
  }
  return size;
}

std::string VerifyPackedImage(const Bytes& image, const std::vector<PackedBlock>& blocks) {
  std::string why;
  const std::optional<PackedRom> rom = ParsePackedRom(image, &why);
  if (!rom) return why;
  std::size_t bank = 0;
  for (const PackedBlock& block : blocks) {
    const Bytes* stream = nullptr;
    std::string what;
    if (block.kind == BlockKind::kChr) {
      stream = &rom->chr_stream;
      what = "CHR";
    } else if (bank < rom->prg_streams.size()) {
      stream = &rom->prg_streams[bank++];
      what = block.kind == BlockKind::kBank ? "bank " + std::to_string(block.index) : "PRG";
    } else {
      return "it holds fewer streams than blocks were packed";
    }
    const std::optional<Bytes> depacked = DepackStream(*stream, what, &why);
    if (!depacked) return why;
    if (*depacked != block.raw) return "the " + what + " stream does not depack to the bytes that were packed";
  }
  return {};
}

}  // namespace quillfold
