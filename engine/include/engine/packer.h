// The packer as a front end sees it: one object that owns the activity log,
// the compressor runner, the pack context, the batch driver and the cancel
// flag. A window or the command line gives it paths, reads the log and the
// progress through its hooks, and cancels; nothing else of the engine is
// needed to pack.
//
//   quillfold::Packer packer({.jobs = 1}, {.on_line = [](const std::string& msg) { Show(msg); }});
//   packer.AddFiles({"/roms/game.nes", "/roms/more"});
//   const quillfold::BatchProgress& done = packer.progress();
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/outcome.h"
#include "platform/time_limit.h"

namespace quillfold {

// Longest run of the compressor allowed by default (the runner's).
inline constexpr std::chrono::seconds kDefaultTimeLimit = platform::kDefaultTimeLimit;
constexpr std::chrono::seconds DefaultTimeLimit() { return kDefaultTimeLimit; }

// One line saying that the temporary folder the environment names is not a
// folder and which one is used instead; empty when it is used as named.
std::string TempFolderNotice();

struct PackerOptions {
  // Parent of the work folders; empty: the user's temporary folder.
  std::string temp_dir;
  // The compressor run for `apack`; empty: the one installed with us.
  std::string apack;
  // Longest time spent blocked on a compressor between two calls of the
  // service_events hook.
  std::chrono::milliseconds poll_interval{5};
  // Longest run of the compressor; 0 for none.
  std::chrono::seconds time_limit = DefaultTimeLimit();
  // Packs at once: 0 for one on each core, 1 for one after another.
  int jobs = 0;
  // Depack every packed ROM and compare it with its blocks before it is written.
  bool verify = true;
  // Also log "Verified OUT" for each packed ROM that was checked.
  bool log_verified = false;
  // Turn packed ROMs back into plain iNES files ("_u.nes") instead of packing.
  bool unpack = false;
  // The folder every output goes into, made as needed; empty: beside its
  // input. Below a dropped folder its subfolders are mirrored there.
  std::string output_dir;
  // Replace an existing output that is not a packed ROM of ours (for an
  // unpack, one that differs from what it would write).
  bool force = false;
  // Make the program's own folder current before each drop, as the window does.
  bool enter_program_dir = true;
  // The folder made current; empty: the folder of the running executable.
  std::string program_dir;
  // Keep every work folder inside one private folder of the packer's, made
  // with the first drop, so that RemoveWorkFolders removes them all at once.
  bool work_in_one_folder = false;
  // A flag raised from outside (a signal handler's) that cancels the batch in
  // place of the packer's own. Null: the packer's own flag, which Cancel() raises.
  const std::atomic<bool>* stop = nullptr;
};

struct PackerHooks {
  // Receives each line as it is logged, without the line end.
  std::function<void(const std::string& msg)> on_line;
  // Called over and over while a compressor runs and between files (a window
  // pumps its events here); a drop made from inside it is queued.
  std::function<void()> service_events;
  // The trim option, read as each ROM with 256 KB of PRG is met (as each file
  // starts when several run at once). Empty: off.
  std::function<bool()> trim;
  // Called as each file starts and once its lines are logged.
  std::function<void(const BatchProgress& progress)> on_progress;
  // Called with the outcome of each file (and of each folder that cannot be
  // read) once its lines are logged, in drop order.
  std::function<void(const Outcome& outcome)> on_file;
  // Called with each line logged for no file (a folder or archive that holds
  // no ROM, the program's folder that cannot be entered), right after on_line.
  std::function<void(const Diagnostic& note)> on_note;
};

class Packer {
 public:
  explicit Packer(PackerOptions options = {}, PackerHooks hooks = {});
  ~Packer();
  Packer(const Packer&) = delete;
  Packer& operator=(const Packer&) = delete;

  // Packs the paths (files, or folders standing for the ROMs inside them) in
  // order; relative paths are taken from the current folder. Returns once
  // everything queued is done. A call made while a batch runs (from inside
  // service_events) only queues its paths behind those before them.
  void AddFiles(const std::vector<std::string>& paths);

  // Appends `msg` to the activity log (TextOut).
  void Log(const std::string& msg);

  // Ends the running compressors and the batch; nothing more is packed. (A
  // packer made with an outside `stop` flag is cancelled through that flag.)
  void Cancel();
  bool cancelled() const;

  bool running() const;
  // Files and notes waiting for their turn.
  std::size_t queued() const;
  // The counts of the batch running, or of the last one.
  const BatchProgress& progress() const;

  // The activity log: its lines, in order, and its text (each line followed
  // by CR LF).
  const std::vector<std::string>& lines() const;
  const std::string& text() const;

  // Ends every compressor this process runs at once and waits a few seconds
  // at most for each to be gone: for an end that cannot wait for the batch
  // to return (the session ends while the window's thread is inside a pack).
  // Cancel first, so that no file is logged as failed for it.
  void EndCompressors();

  // The work folder of the packs made one after another (or, with
  // work_in_one_folder, the folder holding every pack's); empty until made.
  const std::string& work_dir() const;
  // Removes every work folder at once, running packs' too: for an end that
  // cannot wait for the batch to return. End the compressors first.
  void RemoveWorkFolders();

  const PackerOptions& options() const;

  // Packs at once that use every core of this machine.
  static int DefaultJobs();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace quillfold
