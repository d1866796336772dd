// quillfold-cli: the batch of the window, from a terminal.
#pragma once

#include <atomic>
#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include "engine/packer.h"

namespace quillfold::cli {

struct Options {
  bool trim = false;    // --trim: cut 256 KB of PRG to 208 KB instead of packing bank by bank
  int jobs = 0;            // -j N, --jobs N: ROMs packed at once; 0: one per core
  bool verify = false;     // --verify: log "Verified" for each packed ROM checked
  bool no_verify = false;  // --no-verify: write packed ROMs without depacking them first
  bool unpack = false;  // --unpack: turn packed ROMs back into plain iNES files
  std::string apack;    // --apack PATH: the compressor to run; empty: the one installed with us
  // --time-limit S: longest run of the compressor in seconds, 0 for none.
  int time_limit = static_cast<int>(DefaultTimeLimit().count());
  std::string output_dir;  // -o DIR, --output-dir DIR: outputs go there, made as needed
  bool force = false;      // -f, --force: replace an output that is not a packed ROM of ours
  bool quiet = false;      // -q, --quiet: only warnings, refusals and the summary
  bool json = false;       // --json: one JSON object a line for each input instead of the log
  // --files-from FILE, each given: more paths, one a line ("-": standard input), read in order.
  std::vector<std::string> files_from;
  std::vector<std::string> paths;
};

// The paths of a --files-from list: one a line, a line end of CR LF taken as
// LF, empty lines left out.
std::vector<std::string> ReadPathList(std::istream& in);

enum class Parsed { kRun, kHelp, kVersion, kUsageError };

// Reads the arguments after the program name. On kUsageError, `error` says why.
Parsed ParseArguments(const std::vector<std::string>& args, Options* options, std::string* error);

std::string UsageText();

// Where a run writes.
struct Console {
  std::ostream& out;       // the log's lines
  std::ostream& status;    // the status line and the closing summary (standard error)
  // Width of the terminal `status` is, asked before each drawing of the
  // status line (a terminal may be resized); empty or 0: none, no status line.
  std::function<int()> status_columns;
};

// Runs the batch the options describe (folders stand for the ROMs inside
// them), writing the log's lines to `console.out` in the order of the paths
// and a summary to `console.status`. Returns the exit status: 0 when every
// file was packed (or unpacked), 1 otherwise. A true `cancel` stops it early
// (status 1).
int RunBatch(const Options& options, const Console& console, const std::atomic<bool>* cancel);

// The same, with the summary on standard error and no status line.
int RunBatch(const Options& options, std::ostream& out, const std::atomic<bool>* cancel);

// The whole program: parses, installs the handling of the stop signals, runs.
// Exit status 0, 1 (also when standard output cannot be written), 2 for a
// usage error, 128 + the signal when stopped by SIGINT, SIGTERM, SIGHUP or
// SIGPIPE (130 for Ctrl-C).
int Main(int argc, char** argv);

}  // namespace quillfold::cli
