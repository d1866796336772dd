// Reading packed ROMs back: their layout, their depacked blocks, and the plain
// iNES image a loader of the packed ROM would see.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/bytes.h"
#include "engine/ines.h"
#include "engine/outcome.h"
#include "engine/paths.h"

namespace quillfold {

// The streams of a packed ROM, as they stand in the file.
struct PackedRom {
  enum class Layout { kAp32, kAprg };
  Layout layout = Layout::kAp32;
  ines::Header header{};
  Bytes chr_stream;               // AP32 only; empty when the ROM has no CHR
  std::vector<Bytes> prg_streams;  // AP32: one stream; APRG: one per bank
};

// Splits a packed ROM into its streams. nullopt, with `error` saying what is
// wrong, when `file` is not an AP32 or APRG packed ROM.
std::optional<PackedRom> ParsePackedRom(const Bytes& file, std::string* error);

// The depacked PRG and CHR of a packed ROM, each stream depacked into no more
// than the header gives (16 KB a bank for APRG, whose header must give 16
// banks; PRG count x 16 KB for AP32; CHR count x 8 KB up to 128 KB). nullopt,
// with `error`, when a stream does not depack cleanly to exactly that size.
struct DepackedRom {
  ines::Header header{};
  Bytes prg;
  Bytes chr;
};
std::optional<DepackedRom> DepackRom(const PackedRom& rom, std::string* error);

// A plain iNES file: header bytes 0-8 with the PRG and CHR counts of the data
// it holds and no trainer flag, zeros in 9-15, the PRG, then the CHR.
Bytes ToInes(const DepackedRom& rom);

// The unpack of one file, as a window or the command line offers it: reads the
// packed ROM `inFile`, depacks it and writes the plain iNES file to `outFile`
// (replaced whole, or left as it was on failure). Returns the size of the
// unpacked ROM, or 0 with `why` saying what stopped it. A file larger than any
// packed ROM can be (kLargestPackedRom) is refused by its size, before it is
// read. An existing `outFile` that differs from the unpacked ROM is replaced
// only with `force`; one that holds it already is left untouched. A write in
// place (a FIFO, a device) gives up as `limits` say.
struct UnpackOptions {
  bool force = false;
  bool make_output_folder = false;  // make the folder of `outFile` when missing
  fileio::InPlaceLimits limits;
};
std::int32_t UnpackFile(const std::string& inFile, const std::string& outFile, std::string* why,
                        const UnpackOptions& options = {});

// No packed ROM is larger: the header, a CHR stream whose 24-bit length the
// header holds, and a PRG stream (or the bank streams behind a table of 24-bit
// offsets) for at most 256 KB, which no stream needs more than four bytes a
// byte for.
inline constexpr std::uint64_t kLargestPackedRom =
    ines::kHeaderSize + 2 * (std::uint64_t{ines::kLargestStreamOrOffset} + 1);

// The unpack of `inFile` into `outFile` (UnpackedPath(inFile) by default) as
// an outcome: unpacked ("packed" kind) with the size written, or refused with
// one diagnostic saying why: "input-unreadable", "not-packed-rom",
// "depack-failed", "output-differs", "output-folder-failed", "write-failed".
// Its log line: "Unpacked IN into OUT (N bytes)." or "Unable to unpack IN: why".
Outcome UnpackRom(const std::string& inFile, const std::string& outFile, const UnpackOptions& options = {});
Outcome UnpackRom(const std::string& inFile, const UnpackOptions& options = {});

// Depacks one stream into at most `size` bytes. It must give exactly `size`
// bytes (`from` says where that size comes from, for the reason: "its header
// gives") and end exactly where the stream does; `what` names the stream
// ("PRG", "bank 3"). nullopt, with `error`, when it does not.
std::optional<Bytes> DepackStream(const Bytes& stream, const std::string& what, std::size_t size,
                                  const std::string& from, std::string* error);

}  // namespace quillfold
