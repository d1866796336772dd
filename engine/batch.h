// The batch driver: output names, folders opened into the ROMs they hold, one
// result line per file, and the queue that lets a drop arrive while a batch is
// still running. With Options::jobs above 1 several packs run at once on
// worker threads while the log still reads in drop order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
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

// `path` (UTF-8) made absolute against the current folder and tidied: "."
// parts dropped, and each ".." with the folder before it when that is a real
// folder (not a link or a missing name, where ".." leads elsewhere), so
// a/./b/../c reads a/c. Returns `path` unchanged when it is empty or cannot be
// resolved.
std::string AbsolutePath(const std::string& path);

// True for a file name a folder contributes to a pack: it ends in ".nes" in
// any case, and is not one of our own outputs ("_k.nes", "_u.nes").
bool IsRomToPack(std::string_view name);

// True for a file name ending in "_k.nes" (any case): what a folder
// contributes to an unpack.
bool IsPackedRomName(std::string_view name);

// What a folder holds for a batch.
struct FolderContents {
  // Full paths of the files taken, in sorted order: the entries of each folder
  // by name (bytes of the UTF-8 text), a subfolder's files at its place.
  std::vector<std::string> files;
  // One line for each folder inside that could not be read, with the reason.
  std::vector<std::string> problems;
};

// Every file inside `folder` and its subfolders whose name `takes` accepts.
// Symbolic links to folders are followed, but no folder is visited twice, so a
// link back up the tree ends there.
FolderContents FilesInFolder(const std::string& folder, bool (*takes)(std::string_view name) = IsRomToPack);

// Packs one file and logs its result line. Returns the packed size, 0 on failure.
std::int32_t PackAndReport(const std::string& inFile, PackContext& context);

// How far a batch has come. `total` grows as drops arrive during the batch.
struct BatchProgress {
  std::size_t total = 0;          // files handed to the batch so far
  std::size_t done = 0;           // files whose lines are in the log
  std::size_t packed = 0;         // of those, the ones written
  std::size_t refused = 0;        // of those, the ones not written
  std::int64_t raw_bytes = 0;     // input size of the files written
  std::int64_t packed_bytes = 0;  // size of what was written for them
  std::string current;            // the file most recently started, empty when none runs
};

// What a batch does with each file. The default packs it.
struct FileTask {
  // The suffix of the file each input becomes (see PathWithSuffix). Two inputs
  // of one batch that would become the same file are done once.
  std::string output_suffix = "_k.nes";
  // Which files of a dropped folder are taken.
  bool (*in_folder)(std::string_view name) = IsRomToPack;
  // Does the work for `inFile`, logging through `context.log`; returns the size
  // of the file written, 0 when none was. Empty: PackAndReport. Runs on a worker
  // thread when jobs > 1.
  std::function<std::int32_t(const std::string& inFile, PackContext& context)> run;
  // Logs why `inFile` was not done. Empty: `reason`, then "Unable to pack " + inFile.
  std::function<void(const std::string& inFile, const std::string& reason, ActivityLog& log)> refuse;
};

// The drop handling of a window and of the CLI. Files dropped while a batch
// runs (the window services its events while the compressor works) are queued
// and packed after those before them, in order. Every path is made absolute on
// arrival, so the current folder never matters to a pack.
class BatchDriver {
 public:
  struct Options {
    // Make the program's own folder current before each drop, as the window
    // does. A failure to do so is logged and the drop goes on.
    bool enter_program_dir = true;
    // The folder made current; empty: the folder of the running executable.
    std::string program_dir;
    // Packs at once. 1 packs on the calling thread with the context as given,
    // one after another. N > 1 packs on N worker threads, each with its own
    // context, log buffer and runner (so its own work folder, made from the
    // context runner's options without service_events), while the calling
    // thread services events every few milliseconds, takes nested drops into
    // the queue and hands each file's lines to the context's log in drop order.
    // The packs share N compressor slots (PackContext::compressor_slots).
    // The trim option is read on the calling thread as each file starts.
    int jobs = 1;
    FileTask task;
    // Called on the calling thread as each file starts and once its lines are logged.
    std::function<void(const BatchProgress& progress)> on_progress;
  };

  BatchDriver(PackContext& context, Options options);
  explicit BatchDriver(PackContext& context) : BatchDriver(context, Options{}) {}
  ~BatchDriver();
  BatchDriver(const BatchDriver&) = delete;
  BatchDriver& operator=(const BatchDriver&) = delete;

  // Takes the dropped paths (files or folders) in order. Returns once
  // everything queued has been done; a nested call made from inside a running
  // batch only queues. The runner's cancel flag ends the running compressors
  // and drops what is still queued.
  void Form_OLEDragDrop(const std::vector<std::string>& files);

  bool running() const { return running_; }
  // Files and notes waiting for their turn (not yet started).
  std::size_t queued() const { return queue_.size(); }
  // The counts of the batch running, or of the last one.
  const BatchProgress& progress() const { return progress_; }

  // Number of packs at once that uses every core of this machine.
  static int DefaultJobs();

  // One queued item: a file to do, or lines to log at its place in the order.
  struct Item {
    std::string path;                // absolute; empty for a note
    std::vector<std::string> notes;  // logged in place of a pack
  };

 private:
  class Claims;
  class Workers;

  void Enqueue(const std::vector<std::string>& files);
  void RunOneAtATime();
  void RunConcurrently();
  bool cancelled() const;
  void Report();

  PackContext& context_;
  Options options_;
  std::deque<Item> queue_;
  bool running_ = false;
  BatchProgress progress_;
  std::unique_ptr<Claims> claims_;
};

}  // namespace quillfold
