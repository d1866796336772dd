// Looking at packed ROMs where they lie (a memory card, a folder, a zip)
// without writing anything: what each header says, read against the file's
// size, and, for a test, whether every stream depacks within its bounds to
// exactly the size the header gives. Results are data (engine/rom_report.h);
// a front end words them.
//
//   quillfold::InspectTally tally = quillfold::InspectPackedRoms(
//       {"/media/card"}, {.decode = true}, {.on_rom = [](const quillfold::RomReport& r) { Show(r); }});
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/outcome.h"
#include "engine/rom_report.h"

namespace quillfold {

// The counts of an inspection so far.
struct InspectTally {
  std::size_t total = 0;       // files and entries to look at
  std::size_t done = 0;
  std::size_t good = 0;
  std::size_t damaged = 0;
  std::size_t not_packed = 0;
  std::size_t unreadable = 0;  // files, entries, archives and folders
  // Of the good ones: the PRG, CHR and packed bytes.
  std::uint64_t prg_bytes = 0;
  std::uint64_t chr_bytes = 0;
  std::uint64_t packed_bytes = 0;
  std::uint64_t unpacked_bytes = 0;  // what they unpack to, headers included
  std::string current;  // the file whose report is awaited next
};

struct InspectOptions {
  // Depack every stream (a test); false reads the headers and sizes only (a listing).
  bool decode = true;
  // Files looked at at once: 0 for one on each core.
  int jobs = 0;
  // Raised from outside: nothing more is started or handed on.
  const std::atomic<bool>* stop = nullptr;
};

struct InspectHooks {
  // Each file's report, in the order of the paths (a folder's files sorted
  // by name), on the calling thread.
  std::function<void(const RomReport& report)> on_rom;
  // A line for no file, at its place: a folder that cannot be read
  // ("folder-unreadable", counted as unreadable), a folder or an archive
  // that holds no ROM ("no-rom").
  std::function<void(const Diagnostic& note)> on_note;
  // After each report and before the first.
  std::function<void(const InspectTally& tally)> on_progress;
};

// Looks at every packed ROM the paths stand for: files as named, every .nes
// and .zip file inside a folder and its subfolders, the .nes entries of a zip
// archive. Relative paths are taken from the current folder. Writes nothing.
InspectTally InspectPackedRoms(const std::vector<std::string>& paths, const InspectOptions& options,
                               const InspectHooks& hooks);

}  // namespace quillfold
