#include "engine/unpack.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "apack/apack.h"
#include "engine/existing.h"
#include "engine/paths.h"

namespace quillfold {
namespace {

Bytes Range(const Bytes& file, std::size_t from, std::size_t to) {
  return Bytes(file.begin() + static_cast<std::ptrdiff_t>(from), file.begin() + static_cast<std::ptrdiff_t>(to));
}

std::optional<PackedRom> Fail(std::string* error, std::string why) {
  if (error != nullptr) *error = std::move(why);
  return std::nullopt;
}

constexpr const char* kFromHeader = "its header gives";

}  // namespace

std::optional<Bytes> DepackStream(const Bytes& stream, const std::string& what, std::size_t size,
                                  const std::string& from, std::string* error) {
  Bytes data;
  const StreamCheck check = DepackWithin(stream, size, &data);
  if (check.fault != RomFault::kNone) {
    if (error != nullptr) *error = check.Reason(what, size, from);
    return std::nullopt;
  }
  return data;
}

std::optional<PackedRom> ParsePackedRom(const Bytes& file, std::string* error) {
  HeaderReading reading = ReadPackedHeader(file, file.size());
  // A header whose PRG count does not go with its layout still splits into
  // its streams; DepackRom refuses it.
  if (!reading.header) return Fail(error, std::move(reading.reason));
  PackedRom rom;
  rom.layout = reading.header->layout;
  rom.header = reading.header->header;
  for (const PackedStream& stream : reading.header->streams) {
    // Within the file, which is held in memory: the extents fit a size_t.
    const auto offset = static_cast<std::size_t>(stream.offset);
    Bytes bytes = Range(file, offset, offset + static_cast<std::size_t>(stream.length));
    if (stream.kind == PackedStream::Kind::kChr) {
      rom.chr_stream = std::move(bytes);
    } else {
      rom.prg_streams.push_back(std::move(bytes));
    }
  }
  return rom;
}

std::optional<DepackedRom> DepackRom(const PackedRom& rom, std::string* error) {
  DepackedRom out;
  out.header = rom.header;
  const bool banked = rom.layout == PackedRom::Layout::kAprg;
  if (banked && ines::PrgCount(rom.header) != ines::kMaxPrgCount) {
    if (error != nullptr) {
      *error = "its header gives " + std::to_string(ines::PrgCount(rom.header)) +
               " banks of PRG, not the 16 its bank table holds";
    }
    return std::nullopt;
  }
  // Each stream depacks into no more than the header says it holds: a bank
  // each for APRG, the PRG count's banks for AP32, and the CHR count's units
  // up to the cap. Bytes 4 and 5 alone give the sizes, NES 2.0 or not: AP32
  // keeps the CHR stream's length in byte 9.
  const std::size_t prg_size = banked ? std::size_t{ines::kBankSize}
                                      : static_cast<std::size_t>(ines::PrgCount(rom.header)) * ines::kBankSize;
  for (std::size_t i = 0; i < rom.prg_streams.size(); ++i) {
    const std::string what = banked ? "bank " + std::to_string(i) : "PRG";
    std::optional<Bytes> prg = DepackStream(rom.prg_streams[i], what, prg_size, kFromHeader, error);
    if (!prg) return std::nullopt;
    AddArray(out.prg, *prg);
  }
  if (!rom.chr_stream.empty()) {
    const auto chr_size = static_cast<std::size_t>(std::min(ines::ChrCount(rom.header) * ines::kChrUnit, ines::kChrCap));
    std::optional<Bytes> chr = DepackStream(rom.chr_stream, "CHR", chr_size, kFromHeader, error);
    if (!chr) return std::nullopt;
    out.chr = std::move(*chr);
  }
  return out;
}

Bytes ToInes(const DepackedRom& rom) {
  // The header says what the file holds: the PRG and CHR counts of the data
  // written (CHR capped when it was packed), and no trainer.
  Bytes image(rom.header.begin(), rom.header.begin() + 9);
  image.resize(ines::kHeaderSize, 0);
  image[ines::kPrgCountAt] = static_cast<std::uint8_t>(rom.prg.size() / ines::kBankSize);
  image[ines::kChrCountAt] = static_cast<std::uint8_t>(rom.chr.size() / ines::kChrUnit);
  image[ines::kFlags6At] = static_cast<std::uint8_t>(image[ines::kFlags6At] & ~0x04);
  AddArray(image, rom.prg);
  AddArray(image, rom.chr);
  return image;
}

namespace {

// UnpackFile, its reason with a code.
std::int32_t Unpack(const std::string& inFile, const std::string& outFile, Diagnostic* why,
                    const UnpackOptions& options) {
  const auto fail = [why](const char* code, std::string text) {
    *why = {Severity::kError, code, std::move(text)};
    return 0;
  };
  std::string reason;
  bool too_large = false;
  const std::optional<Bytes> file = ReadFileUpTo(inFile, kLargestPackedRom, &reason, &too_large);
  if (!file) {
    return too_large ? fail("not-packed-rom", "not a packed ROM: " + reason)
                     : fail(reason == fileio::kInUse ? "in-use" : "input-unreadable", "cannot read it: " + reason);
  }
  const std::optional<PackedRom> packed = ParsePackedRom(*file, &reason);
  if (!packed) return fail("not-packed-rom", "not a packed ROM: " + reason);
  const std::optional<DepackedRom> depacked = DepackRom(*packed, &reason);
  if (!depacked) return fail("depack-failed", reason);
  const Bytes image = ToInes(*depacked);
  if (!options.force) {
    if (std::string differs = DifferentUnpackOutput(outFile, image); !differs.empty()) {
      return fail("output-differs", std::move(differs));
    }
    // The same bytes are there already: nothing to write.
    if (std::error_code error; std::filesystem::exists(PathFromUtf8(outFile), error)) return GetArrSize(image);
  }
  if (options.make_output_folder && !MakeFolderFor(outFile, &reason)) {
    return fail("output-folder-failed", "cannot write " + outFile + ": " + reason);
  }
  if (!ReplaceFile(outFile, image, {}, &reason, options.limits)) {
    return fail("write-failed", "cannot write " + outFile + ": " + reason);
  }
  return GetArrSize(image);
}

}  // namespace

std::int32_t UnpackFile(const std::string& inFile, const std::string& outFile, std::string* why,
                        const UnpackOptions& options) {
  Diagnostic reason;
  const std::int32_t size = Unpack(inFile, outFile, &reason, options);
  *why = std::move(reason.text);
  return size;
}

Outcome UnpackRom(const std::string& inFile, const std::string& outFile, const UnpackOptions& options) {
  Outcome outcome{.action = Outcome::Action::kUnpack, .input = inFile, .output = outFile};
  Diagnostic why;
  const std::int32_t size = Unpack(inFile, outFile, &why, options);
  outcome.bytes_out = size;
  if (size != 0) {
    outcome.kind = Outcome::Kind::kPacked;
  } else {
    outcome.diagnostics.push_back(std::move(why));
  }
  return outcome;
}

Outcome UnpackRom(const std::string& inFile, const UnpackOptions& options) {
  return UnpackRom(inFile, UnpackedPath(inFile), options);
}

}  // namespace quillfold
