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

#include "engine/folder.h"
#include "engine/pack.h"
#include "engine/paths.h"
#include "engine/progress.h"
#include "engine/zip_roms.h"

namespace quillfold {

class OutputClaims;
class WrittenFiles;

// One input of a batch: a file, a ROM inside a zip archive, or lines to log
// at its place in the order.
struct BatchItem {
  std::string path;                // absolute; "ARCHIVE:ENTRY" for a ROM in an archive; empty for a note
  std::vector<std::string> notes;  // logged in place of a pack; for a refused input, its lines
  std::string output;              // the file it becomes
  std::shared_ptr<const ZipRom> zip;  // the ROM in an archive it stands for
  bool refused = false;            // turned down before its turn (an archive that cannot be read)
  bool skipped = false;            // passed over by a folder walk (a packed ROM already): no lines
  std::size_t drop = 0;            // the drop it came with, counted from 1
};

// Packs one input into its output and logs its result line: "Compressed NES
// file ...", "Unable to pack FILE", or, when the runner's cancel flag ended
// the pack, "Stopped before FILE was packed.". Returns the packed size, 0 on
// failure.
std::int32_t PackAndReport(const BatchItem& item, PackContext& context);
// The same for the file `inFile`, packed beside itself (OutputPath).
std::int32_t PackAndReport(const std::string& inFile, PackContext& context);

// The line that refuses `path`, found in a folder, whose name this system
// cannot hold (fileio::NameNotAllowed gives `why`): "Cannot read PATH: its
// name holds ':', which no Windows file name may hold."
std::string NameNotAllowedLine(const std::string& path, const std::string& why);

// What a batch does with each file. The default packs it.
struct FileTask {
  // The suffix of the file each input becomes (see PathWithSuffix). Two inputs
  // of one batch that would become the same file are done once.
  std::string output_suffix = "_k.nes";
  // Which files of a dropped folder are taken.
  bool (*in_folder)(std::string_view name) = IsRomToPack;
  // Zip archives, named or found in a folder, stand for the ROMs inside them,
  // and folder walks pass over packed ROMs (by their tag) as done already.
  bool archives = true;
  bool skip_packed = true;
  // Does the work for `item`, logging through `context.log`; returns the size
  // of the file written, 0 when none was. Empty: PackAndReport. Runs on a worker
  // thread when jobs > 1.
  std::function<std::int32_t(const BatchItem& item, PackContext& context)> run;
  // Logs why `inFile` was not done. Empty: `reason`, then "Unable to pack " + inFile.
  std::function<void(const std::string& inFile, const std::string& reason, ActivityLog& log)> refuse;
  // What was to be done with each file, for the line of one the batch was
  // stopped before: "Stopped before FILE was packed."
  std::string done_word = "packed";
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
    // The folder every output goes into (absolute); empty: beside its input.
    // Below a dropped folder its subfolders are mirrored there; dropped files
    // and archives land in it flat.
    std::string output_dir;
    // Called on the calling thread as each file starts and once its lines are logged.
    std::function<void(const BatchProgress& progress)> on_progress;
    // Called on the calling thread for each file once its lines are logged, in drop order.
    std::function<void(const FileResult& result)> on_file;
    // Called on the calling thread with each line logged for no file (a folder
    // that holds no ROM or cannot be read), as it is logged.
    std::function<void(const std::string& line)> on_note;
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

  using Item = BatchItem;

 private:
  void Enqueue(const std::vector<std::string>& files);
  void EnqueueOne(const std::string& file);
  // Queues the file or archive `path`; `base` is the folder its output's
  // place is counted from (see OutputInFolder).
  void EnqueueInput(const std::string& path, const std::string& base);
  void RunOneAtATime();
  void RunConcurrently();
  bool cancelled() const;
  void Report();
  // Counts a file whose lines are logged and hands on its result.
  void Settle(const BatchItem& item, std::vector<std::string> lines, std::int32_t size, FileResult::Kind kind,
              std::int64_t input_size);
  // Logs the line of a file the batch was stopped before, and counts it.
  void SettleStopped(const BatchItem& item, ActivityLog& log);
  // A file found in a folder whose name this system cannot hold, refused
  // with `why` and never opened.
  BatchItem NameNotAllowedItem(const std::string& path, const std::string& why) const;
  // Why `input` is not to be done before anything is: empty for a file
  // that may be, else the reason line (an empty name).
  std::string RefusalBefore(const std::string& input) const;
  // Once the input at `place` holds the claim on `output`: empty, or, when
  // the output is an input of the batch itself, the reason line (the claim
  // is then given up).
  std::string RefusalOfOutput(std::size_t place, const std::string& output);
  // How a file whose task returned `size` ended.
  FileResult::Kind KindOf(std::int32_t size, const PackContext& context) const;

  PackContext& context_;
  Options options_;
  std::deque<Item> queue_;
  bool running_ = false;
  // Drops taken so far: a ROM dropped again in a later drop is packed again,
  // after the earlier one.
  std::size_t drops_ = 0;
  BatchProgress progress_;
  std::unique_ptr<OutputClaims> claims_;
  // The files the batch has written, by the file each is.
  std::unique_ptr<WrittenFiles> written_;
};

}  // namespace quillfold
