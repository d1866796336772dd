// quillfold-cli --test and --list: packed ROMs checked or listed where they
// lie, nothing written. The engine looks (InspectPackedRoms); this words it.
#pragma once

#include <atomic>
#include <string>

#include "cli/options.h"
#include "cli/run.h"
#include "engine/inspect.h"

namespace quillfold::cli {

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

// Runs --test (Parsed::kTest) or --list (options.list) on the paths of the
// arguments and the --files-from list: the lines, or with --json one object
// a line (cli/json.h), on `console.out`; the summary, the notes and, for a
// listing, what is not listed on `console.status`, with the status line.
// Exit status: 0, or 1 when any ROM is damaged or could not be read, a folder
// could not be read, or `cancel` stopped the run; 2 when the --files-from
// list cannot be read. Files that are not packed ROMs are named, and do not
// fail the run.
int RunInspection(const Options& options, const Console& console, const std::atomic<bool>* cancel);

}  // namespace quillfold::cli
