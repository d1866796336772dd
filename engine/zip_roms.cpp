#include "engine/zip_roms.h"

#include "engine/paths.h"

namespace quillfold {

ZipContents RomsInZip(const std::string& archive) {
  ZipContents contents;
  std::string why;
  std::unique_ptr<archive::ByteSource> source = archive::FileSource(archive, &why);
  if (!source) {
    contents.refusal = {Severity::kError, "input-unreadable", "Cannot read " + archive + ": " + why};
    return contents;
  }
  archive::ZipError error;
  std::shared_ptr<const archive::ZipReader> zip = archive::ZipReader::Open(std::move(source), &error);
  if (!zip) {
    contents.refusal = {Severity::kError, "zip-unreadable", error.reason};
    return contents;
  }
  const std::vector<archive::ZipEntry>& entries = zip->entries();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const archive::ZipEntry& entry = entries[i];
    std::string file_name = archive::EntryFileName(entry.name);
    if (entry.is_folder() || !EndsWithIgnoringCase(file_name, ".nes")) continue;
    contents.roms.push_back({zip, i, archive + ":" + entry.name, std::move(file_name), entry.size});
  }
  if (contents.roms.empty()) contents.note = {Severity::kInfo, "no-rom", archive + " holds no ROM."};
  zip->Release();
  return contents;
}

std::string ZipRomOutputPath(const std::string& archive, const ZipRom& rom) {
  const std::size_t folder_end = archive.find_last_of(NativeSeparators());
  const std::string folder = folder_end == std::string::npos ? std::string() : archive.substr(0, folder_end + 1);
  return PathWithSuffix(folder + rom.file_name, kPackedSuffix);
}

Outcome PackZipRom(const ZipRom& rom, const std::string& outFile, PackContext& context) {
  const archive::ZipEntry& entry = rom.zip->entries().at(rom.entry);
  archive::ZipError error;
  const std::optional<Bytes> bytes = rom.zip->Extract(entry, kLargestRomEntry, &error);
  rom.zip->Release();
  if (!bytes) {
    const std::string largest = std::to_string(kLargestRomEntry) + " bytes of the largest ROM that can be packed.";
    Outcome outcome{.input = rom.label, .output = outFile};
    if (error.fault == archive::ZipFault::kTooLarge) {
      error.reason = entry.size > kLargestRomEntry
                         ? "Zip entry is " + std::to_string(entry.size) + " bytes, more than the " + largest
                         : "Zip entry inflates to more than the " + largest;
    }
    outcome.diagnostics.push_back({Severity::kError,
                                   error.fault == archive::ZipFault::kTooLarge ? "zip-entry-too-large"
                                                                                : "zip-entry-unreadable",
                                   error.reason});
    return outcome;
  }
  return PackBytes(*bytes, rom.label, outFile, context);
}

}  // namespace quillfold
