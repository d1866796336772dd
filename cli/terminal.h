// What quillfold-cli needs of the terminal around it: the signals that end a
// batch early, standard output that reports its write errors, and lines made
// safe to show.
#pragma once

#include <atomic>
#include <memory>
#include <ostream>
#include <string>
#include <vector>
#include <string_view>

#include "cli/text.h"  // ShownInTerminal

namespace quillfold::cli {

// Makes SIGINT (Ctrl-C), SIGTERM, SIGHUP (the terminal closed) and SIGPIPE
// (the reader of standard output gone) stop the batch instead of ending the
// program on the spot: the compressor is ended, the work folders are
// removed, and the program exits with 128 + the signal. (Windows: SIGINT and
// SIGTERM.)
void InstallStopSignals();

// True once one of those signals has arrived.
const std::atomic<bool>* StopRequested();

// The signal that stopped the batch, 0 for none.
int StopSignal();

// Width in columns of the terminal standard error writes to; 0 when standard
// error is no terminal (a pipe, a file).
int StderrColumns();

// The same, as it is now: a terminal resized during the run (SIGWINCH) gives
// its new width from then on.
int StderrColumnsNow();

// Makes the console show the UTF-8 the log is written in (Windows; elsewhere
// the terminal's own setting stands).
void UseUtf8Console();

// The program's arguments in UTF-8, its name first: `argv` as it is on POSIX;
// on Windows the words of the command line itself (platform::CommandLineWords),
// so that a quoted folder ending in a backslash, "E:\" from Explorer, is that
// folder and not E:" as the C runtime reads it.
std::vector<std::string> ProgramArguments(int argc, char** argv);

// False when the program was started with its standard input closed.
bool StandardInputIsOpen();

// Standard output written straight to its descriptor, remembering the first
// write error (a full disk behind "> /dev/full", say).
class StandardOutput {
 public:
  StandardOutput();
  ~StandardOutput();
  StandardOutput(const StandardOutput&) = delete;
  StandardOutput& operator=(const StandardOutput&) = delete;

  std::ostream& stream();
  // Flushes; empty when everything written so far reached the descriptor,
  // else the system's reason for the first failure.
  std::string Finish();

 private:
  class Buffer;
  std::unique_ptr<Buffer> buffer_;
  std::unique_ptr<std::ostream> stream_;
};

}  // namespace quillfold::cli
