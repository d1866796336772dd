// quillfold-cli: the batch of the window, from a terminal. Each job has its
// file: the options (cli/options.h), the run of a batch (cli/run.h) with its
// status line (cli/status_line.h) and JSON lines (cli/json.h), and the path
// lists (cli/path_list.h); Main ties them together.
#pragma once

#include "cli/options.h"
#include "cli/path_list.h"
#include "cli/run.h"

namespace quillfold::cli {

// The whole program: parses, installs the handling of the stop signals, runs.
// Exit status 0, 1 (also when standard output cannot be written), 2 for a
// usage error, 128 + the signal when stopped by SIGINT, SIGTERM, SIGHUP or
// SIGPIPE (130 for Ctrl-C).
int Main(int argc, char** argv);

}  // namespace quillfold::cli
