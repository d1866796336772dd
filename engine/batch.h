// The batch driver: output names, one result line per file, and the queue
// that lets a drop arrive while a batch is still running.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "engine/pack.h"

namespace quillfold {

// 1-based position of the last `lookfor` (one character) in `str`, 0 if none.
std::int32_t InStrRev2(std::string_view str, std::string_view lookfor);

// Characters that end a folder name in a path on this platform ("/", or "\/" on Windows).
std::string_view NativeSeparators();

// The packed ROM's path: `inFile` up to the last dot of its file name (a dot in
// a folder's name does not count) followed by "_k.nes".
std::string OutputPath(const std::string& inFile, std::string_view separators = NativeSeparators());

// `inFile` up to the last dot of its file name, followed by `suffix`.
std::string PathWithSuffix(const std::string& inFile, std::string_view suffix,
                           std::string_view separators = NativeSeparators());

// Packs one file and logs its result line. Returns the packed size, 0 on failure.
std::int32_t PackAndReport(const std::string& inFile, PackContext& context);

// The drop handling of a window. Files dropped while a batch runs (the window
// services its events while the compressor works) are queued and packed after
// the running batch, in order; packs never overlap.
class BatchDriver {
 public:
  struct Options {
    // Make the program's own folder current before each drop, as the window does.
    bool enter_program_dir = true;
  };

  BatchDriver(PackContext& context, Options options);
  explicit BatchDriver(PackContext& context) : BatchDriver(context, Options{}) {}

  // Takes the dropped paths in order. Returns once everything queued has been
  // packed; a nested call made from inside a running batch only queues.
  void Form_OLEDragDrop(const std::vector<std::string>& files);

  bool running() const { return running_; }
  std::size_t queued() const { return queue_.size(); }

 private:
  PackContext& context_;
  Options options_;
  std::deque<std::string> queue_;
  bool running_ = false;
};

}  // namespace quillfold
