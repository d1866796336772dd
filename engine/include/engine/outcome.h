// What a batch tells its front end as it goes: the counts so far, and one
// result for each file once its lines are in the log.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quillfold {

// How far a batch has come. `total` grows as drops arrive during the batch.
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
};

// What became of one file of a batch, handed on once its lines are logged.
struct FileResult {
  enum class Kind {
    kPacked,   // the output was written
    kRefused,  // the input was turned down as it is (not a ROM this packer takes,
               // its output already written from another input of the batch)
    kFailed,   // the input was taken, but its pack went wrong (work files,
               // compressor, verification, writing)
    kStopped,  // the batch was stopped (a signal, the window closed) before
               // the input was packed
    kSkipped,  // a folder walk passed over it: a packed ROM of ours already
  };
  Kind kind = Kind::kRefused;
  std::string input;   // absolute path
  std::string output;  // the file it becomes, written or not
  std::int64_t bytes_in = 0;   // the input's size; 0 when it cannot be read
  std::int64_t bytes_out = 0;  // the size written; 0 when nothing was
  // Every line logged for the file, in order: warnings and reasons, its
  // result line, and what follows it ("Verified ..." when asked for).
  std::vector<std::string> lines;
  // Of those, the warnings ("Warning: ..."), in order.
  std::vector<std::string> warnings;
  // For a file not written, the line before its result line that says why
  // (not a warning); empty when it was written or no line said why.
  std::string reason;
};

// The counts of a batch in words, as the CLI ends its run and a window its
// batch: "10 packed, 2 refused, 1126560 bytes before, 408684 bytes after."
// ("unpacked" for a batch that unpacks).
std::string SummaryLine(const BatchProgress& progress, bool unpack = false);

// Fills `lines`, `warnings` and `reason` of `result` from the lines logged for it.
void SetLoggedLines(FileResult& result, std::vector<std::string> lines);

}  // namespace quillfold
