// What quillfold-cli needs of the terminal around it: the signals that end a
// batch early, standard output that reports its write errors, and lines made
// safe to show.
#pragma once

#include <atomic>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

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

// Makes the console show the UTF-8 the log is written in (Windows; elsewhere
// the terminal's own setting stands).
void UseUtf8Console();

// `line` as it may be printed: control characters (C0, DEL, C1) and bytes
// that are not UTF-8 become \xHH escapes (\t, \n, \r for those three), so a
// file name cannot move the cursor, recolour the terminal or start a line
// that looks like a log line of its own.
std::string ShownInTerminal(std::string_view line);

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
