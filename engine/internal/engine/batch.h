// The batch driver: output names, folders opened into the ROMs they hold, one
// outcome (and so one result line) per file, and the queue that lets a drop
// arrive while a batch is still running. One scheduler serves every job
// count: with Options::jobs above 1 several packs run at once on worker
// threads while the log still reads in drop order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/folder.h"
#include "engine/log.h"
#include "engine/pack.h"
#include "engine/paths.h"
#include "engine/outcome.h"
#include "engine/zip_roms.h"

namespace quillfold {

class OutputClaims;
class WrittenFiles;

// One input of a batch: a file, a ROM inside a zip archive, lines to log at
// its place in the order, or an input settled before its turn.
struct BatchItem {
  std::string path;                   // absolute; "ARCHIVE:ENTRY" for a ROM in an archive; empty for a note
  std::vector<Diagnostic> notes;      // a note's lines, logged for no file
  std::string output;                 // the file it becomes
  std::shared_ptr<const ZipRom> zip;  // the ROM in an archive it stands for
  // Decided before its turn: an archive that cannot be read (refused), a
  // packed ROM a folder walk passed over (skipped), a folder that cannot be
  // read (unreadable).
  std::optional<Outcome> settled;
  std::size_t drop = 0;  // the drop it came with, counted from 1
};

// Packs one input into its output: PackFile, or PackZipRom for a ROM in an archive.
Outcome PackItem(const BatchItem& item, PackContext& context);

// What a batch does with each file. The default packs it.
struct FileTask {
  // What is done, for the words of the log ("packed", "unpacked").
  Outcome::Action action = Outcome::Action::kPack;
  // The suffix of the file each input becomes (see PathWithSuffix). Two inputs
  // of one batch that would become the same file are done once.
  std::string output_suffix = std::string(kPackedSuffix);
  // Which files of a dropped folder are taken.
  bool (*in_folder)(std::string_view name) = IsRomToPack;
  // Zip archives, named or found in a folder, stand for the ROMs inside them,
  // and folder walks pass over packed ROMs (by their tag) as done already.
  bool archives = true;
  bool skip_packed = true;
  // Does the work for `item`; its outcome. Empty: PackItem. Runs on a worker
  // thread when jobs > 1.
  std::function<Outcome(const BatchItem& item, PackContext& context)> run;
  // Log "Verified OUT" after the result line of each packed ROM that was checked.
  bool say_verified = false;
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
    // Packs at once. One scheduler takes every file in drop order, decides
    // its claims and refusals, and logs each file's lines once it is done, in
    // drop order. Its one worker at 1 is the calling thread, packing with the
    // context as given (its runner services events while the compressor
    // runs). N > 1 packs on N worker threads, each with its own context and
    // runner (so its own work folder, made from the context runner's options
    // without service_events), while the calling thread services events
    // every few milliseconds and takes nested drops into the queue; the
    // packs share N compressor slots (PackContext::compressor_slots). The
    // trim option is read on the calling thread as each file starts.
    int jobs = 1;
    FileTask task;
    // The folder every output goes into (absolute); empty: beside its input.
    // Below a dropped folder its subfolders are mirrored there; dropped files
    // and archives land in it flat.
    std::string output_dir;
    // Called on the calling thread as each file starts and once its lines are logged.
    std::function<void(const BatchProgress& progress)> on_progress;
    // Called on the calling thread for each file (and each folder that
    // cannot be read) once its lines are logged, in drop order.
    std::function<void(const Outcome& outcome)> on_file;
    // Called on the calling thread with each line logged for no file (a
    // folder or archive that holds no ROM, the program's folder that cannot
    // be entered), as it is logged.
    std::function<void(const Diagnostic& note)> on_note;
  };

  // Each file's lines go to `log`.
  BatchDriver(ActivityLog& log, PackContext& context, Options options);
  BatchDriver(ActivityLog& log, PackContext& context) : BatchDriver(log, context, Options{}) {}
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

 private:
  class Scheduler;

  void Enqueue(const std::vector<std::string>& files);
  void EnqueueOne(const std::string& file);
  // Queues the file or archive `path`; `base` is the folder its output's
  // place is counted from (see OutputInFolder).
  void EnqueueInput(const std::string& path, const std::string& base);
  bool cancelled() const;
  void Report();
  // Logs the lines of a done file, counts it and hands on its outcome.
  void Settle(const Outcome& outcome);

  ActivityLog& log_;
  PackContext& context_;
  Options options_;
  std::deque<BatchItem> queue_;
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
