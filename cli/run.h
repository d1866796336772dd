// quillfold-cli's run of a batch: the log, --quiet or --json on standard
// output, the status line and the summary on standard error.
#pragma once

#include <atomic>
#include <functional>
#include <iosfwd>

#include "cli/options.h"

namespace quillfold::cli {

// Where a run writes.
struct Console {
  std::ostream& out;       // the log's lines
  std::ostream& status;    // the status line and the closing summary (standard error)
  // Width of the terminal `status` is, asked before each drawing of the
  // status line (a terminal may be resized); empty or 0: none, no status line.
  std::function<int()> status_columns;
};

// The packer's options for the command line's: no program folder entered,
// `cancel` (when not null) as its stop flag.
PackerOptions PackerOptionsFor(const Options& options, const std::atomic<bool>* cancel);

// Runs the batch the options describe (folders stand for the ROMs inside
// them), writing the log's lines to `console.out` in the order of the paths
// and a summary to `console.status`. Returns the exit status: 0 when every
// file was packed (or unpacked), 1 otherwise, 2 when the --files-from list
// cannot be read. A true `cancel` stops it early (status 1).
int RunBatch(const Options& options, const Console& console, const std::atomic<bool>* cancel);

// The same, with the summary on standard error and no status line.
int RunBatch(const Options& options, std::ostream& out, const std::atomic<bool>* cancel);

}  // namespace quillfold::cli
