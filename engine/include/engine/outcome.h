// What became of each file of a batch, as data: its kind, its paths and
// sizes, and what the engine had to say about it, each with a stable code. The
// log's lines, --json, --quiet, the summary and the windows' counts are all
// rendered from it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quillfold {

// What one thing the engine says about a file weighs.
enum class Severity {
  kInfo,     // a note that changes nothing
  kWarning,  // the file is still packed ("Warning: ...")
  kError,    // why the file was not written
};

// One thing the engine says about a file (or about no file: a note).
struct Diagnostic {
  Severity severity = Severity::kError;
  // Stable, for scripts: "mapper-unsupported", "output-exists", ... (see the
  // README's table of codes).
  std::string code;
  // The log's line for it, as it is logged.
  std::string text;
};

// What became of one file of a batch.
struct Outcome {
  enum class Kind {
    kPacked,      // the output was written
    kRefused,     // the input was turned down as it is (not a ROM this packer takes,
                  // its output already written from another input of the batch)
    kFailed,      // the input was taken, but its pack went wrong (work files,
                  // compressor, verification, writing)
    kStopped,     // the batch was stopped (a signal, the window closed) before
                  // the input was packed
    kSkipped,     // a folder walk passed over it: a packed ROM of ours already
    kUnreadable,  // a folder named or met in a walk that could not be read
  };
  // What was asked of the file.
  enum class Action { kPack, kUnpack };

  Kind kind = Kind::kRefused;
  Action action = Action::kPack;
  std::string input;   // absolute path ("ARCHIVE:ENTRY" for a ROM in an archive)
  std::string output;  // the file it becomes, written or not
  std::int64_t bytes_in = 0;   // the input's size; 0 when it cannot be read
  std::int64_t bytes_out = 0;  // the size written; 0 when nothing was
  // The packed ROM was depacked and compared with its input before it was written.
  bool verified = false;
  // Warnings and reasons, in the order they arose.
  std::vector<Diagnostic> diagnostics;
};

// The name of a kind, as --json gives it: "packed", "refused", "failed",
// "stopped", "skipped", "unreadable".
std::string_view KindName(Outcome::Kind kind);
// "info", "warning", "error".
std::string_view SeverityName(Severity severity);

// The log's lines for `outcome`, in order: its diagnostics, then its result
// line ("Compressed NES file OUT down to N bytes.", "Unable to pack IN",
// "Stopped before IN was packed.", "Unpacked IN into OUT (N bytes).", "Unable
// to unpack IN: why"), then, when `say_verified`, "Verified OUT" for a packed
// ROM that was checked. A skipped file has none; an unreadable folder its
// reasons alone.
std::vector<std::string> LogLines(const Outcome& outcome, bool say_verified = false);

// The texts of the warnings of `outcome`, in order.
std::vector<std::string> Warnings(const Outcome& outcome);

// Why a file was not written: its last diagnostic that is not a warning;
// empty for a file that was written, or when nothing said why.
std::string Reason(const Outcome& outcome);

// How far a batch has come: the outcomes so far, counted. `total` grows as
// drops arrive during the batch.
struct BatchProgress {
  std::size_t total = 0;          // files handed to the batch so far
  std::size_t done = 0;           // files whose lines are in the log
  std::size_t packed = 0;         // of those, the ones written
  std::size_t refused = 0;        // of those, the ones not written for a reason of their own
  std::size_t stopped = 0;        // of those, the ones not written because the batch was stopped
  std::size_t unreadable = 0;     // folders named or met in a walk that could not be read
  std::size_t skipped = 0;        // files a folder walk passed over (packed ROMs already), not in `total`
  std::int64_t raw_bytes = 0;     // input size of the files written
  std::int64_t packed_bytes = 0;  // size of what was written for them
  std::string current;            // the file most recently started, empty when none runs

  // Counts one more outcome.
  void Count(const Outcome& outcome);
};

// The counts of a batch in words, as the CLI ends its run and a window its
// batch: "10 packed, 2 refused, 1126560 bytes before, 408684 bytes after."
// ("unpacked" for a batch that unpacks).
std::string SummaryLine(const BatchProgress& progress, bool unpack = false);

}  // namespace quillfold
