// quillfold-cli's options: what each means, and how the arguments are read.
#pragma once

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
  bool test = false;     // -t, --test: check packed ROMs, writing nothing
  bool list = false;     // -l, --list: list packed ROMs from their headers
  bool verbose = false;  // -v, --verbose: with --test, also name each good ROM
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

// What the arguments ask for: a run of the batch (a pack or an unpack), a
// test or a listing of packed ROMs, a text, or nothing (a usage error). A new
// mode of the program is one more value here and its case in Main.
enum class Parsed { kRun, kTest, kList, kHelp, kVersion, kUsageError };

// Reads the arguments after the program name. On kUsageError, `error` says why.
Parsed ParseArguments(const std::vector<std::string>& args, Options* options, std::string* error);

std::string UsageText();

}  // namespace quillfold::cli
