// ROMs inside .zip archives, as a batch takes them: each entry whose name
// ends in ".nes" is packed from memory exactly as a file holding its bytes
// would be, beside the archive, under the entry's own file name.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archive/zip.h"
#include "engine/ines.h"
#include "engine/pack.h"
#include "engine/paths.h"

namespace quillfold {

// The most bytes read out of one entry: a header, 256 KB of PRG and the most
// CHR a header's count can give (NES 2.0: 4095 units of 8 KB). No ROM the
// packer takes is larger, and so no entry costs more memory than this,
// whatever its archive claims.
inline constexpr std::uint64_t kLargestRomEntry =
    ines::kHeaderSize + ines::kMaxPrgSize + std::uint64_t{0xFFF} * ines::kChrUnit;

// One ROM in an archive.
struct ZipRom {
  std::shared_ptr<const archive::ZipReader> zip;
  std::size_t entry = 0;   // its place in zip->entries()
  std::string label;       // "ARCHIVE:ENTRY", the name the log gives it
  std::string file_name;   // the entry's name without folders or drive (archive::EntryFileName)
  std::uint64_t size = 0;  // as the archive gives it
};

// What an archive holds for a batch: its ROMs in the archive's order; or,
// when it cannot be read, why ("input-unreadable", "zip-unreadable"), which
// refuses it; or, when it holds none, the note "ARCHIVE holds no ROM."
// ("no-rom").
struct ZipContents {
  std::vector<ZipRom> roms;
  std::optional<Diagnostic> refusal;
  std::optional<Diagnostic> note;
};
ZipContents RomsInZip(const std::string& archive);

// Where the pack of `rom` goes by default: the archive's folder, the entry's
// file name up to its last dot, then kPackedSuffix.
std::string ZipRomOutputPath(const std::string& archive, const ZipRom& rom);

// Reads `rom` out of its archive and packs it into `outFile` as PackFile
// packs a file. An entry that cannot be read (encrypted, another method,
// damaged, too large) is refused with its reason ("zip-entry-unreadable",
// "zip-entry-too-large") and nothing is written. Its outcome, as PackFile's.
Outcome PackZipRom(const ZipRom& rom, const std::string& outFile, PackContext& context);

}  // namespace quillfold
