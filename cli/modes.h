// quillfold-cli --test and --list: packed ROMs checked or listed where they
// lie, nothing written. The engine looks (InspectPackedRoms); this words it.
#pragma once

#include <atomic>
#include <functional>
#include <iosfwd>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "engine/packer.h"

namespace quillfold::cli {

// What the command line asks of the two modes.
struct ModeOptions {
  bool list = false;     // --list; else --test
  bool json = false;     // --json: one object a line for each input
  bool verbose = false;  // -v: a test names the good ROMs too
  bool quiet = false;    // -q: a test leaves out what is not packed
  int jobs = 0;          // -j N: files looked at at once; 0: one per core
};

// Where the two modes write, and the status line of the run.
struct ModeConsole {
  std::ostream& out;     // the lines of the test, the listing, or the JSON objects
  std::ostream& status;  // the summary and, for a listing, what is not listed (standard error)
  std::function<void(const BatchProgress& progress)> show_progress;  // draws the status line
  std::function<void()> clear_progress;    // blanks it, to make way for a line
  std::function<void()> restore_progress;  // draws it again after one
};

// Why the modes and options given cannot go together ("--test and --list
// cannot be given together", "--trim does not go with --test"); empty when
// they can. `given` holds the long names of the options given.
std::string ModeConflict(bool unpack, bool test, bool list, const std::set<std::string_view>& given);

// One line of a test for a ROM: "NAME: damaged: REASON", "NAME: not packed:
// a plain iNES ROM", "NAME: cannot be read: REASON", "NAME: good (AP32)".
std::string TestLine(const RomReport& report);

// The summary of a test: "12 good, 1 damaged, 2 not packed" and, when any
// could not be read, ", 1 unreadable"; a full stop at the end.
std::string TestSummary(const InspectTally& tally);

// The listing's heading, a ROM's line and the total line: layout, PRG and CHR
// sizes, packed size, ratio (packed size over the unpacked ROM's), name.
std::string ListHeading();
std::string ListLine(const RomReport& report);
std::string ListTotal(const InspectTally& tally);

// One input of a test or listing as a line of JSON: "input", "result"
// ("good", "damaged", "not packed", "unreadable"; "listed" for a listing's
// good ones), "reason", "layout", "prg_size", "chr_size", "packed_size",
// "ratio" (null when not known).
std::string ModeJsonLine(const RomReport& report, bool listing);
// The total of a listing in JSON: "total" (ROMs listed) and the size fields.
std::string ListTotalJson(const InspectTally& tally);

// Runs --test or --list on `paths` (the arguments and the --files-from list)
// as `options` say. Exit status: 0, or 1 when any ROM is damaged or could
// not be read, a folder could not be read, or `cancel` stopped the run.
// Files that are not packed ROMs are named, and do not fail the run.
int RunInspection(const ModeOptions& options, const std::vector<std::string>& paths, const ModeConsole& console,
                  const std::atomic<bool>* cancel);

}  // namespace quillfold::cli
