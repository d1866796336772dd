// The packing side of frmMain: the engine's Packer behind a boundary that
// <windows.h> does not cross. <wingdi.h> defines TextOut as a macro for the
// GDI call; neither this header nor form_batch.cpp includes it, so the
// activity log's TextOut keeps its own name and the window reaches it
// through FormBatch::Log.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/packer.h"

namespace quillfold::win32ui {

class FormBatch {
 public:
  struct Hooks {
    // The log box gains `msg` as its newest line.
    std::function<void(const std::string& msg)> show_line;
    // Handles the window's pending messages; called while a compressor runs
    // and between files.
    std::function<void()> service_events;
    // The trim box's state, read when a 256 KB PRG ROM is met.
    std::function<bool()> trim;
    // Called as each file starts and once its lines are logged.
    std::function<void(const BatchProgress& progress)> on_progress;
  };

  // `options` names the compressor and the temporary directory. `jobs` packs
  // run at once; 0 means one for each core. Every pack's work folder lives
  // in one private folder of the window's.
  FormBatch(PackerOptions options, Hooks hooks, int jobs);
  ~FormBatch();
  FormBatch(const FormBatch&) = delete;
  FormBatch& operator=(const FormBatch&) = delete;

  // TextOut: the activity log gains `msg` and the log box shows it.
  void Log(const std::string& msg) { packer_.Log(msg); }

  // Packs the dropped paths in order; a drop made while a batch runs (from
  // inside its event servicing) is queued behind it and returns at once.
  void Drop(const std::vector<std::string>& files) { packer_.AddFiles(files); }

  bool running() const { return packer_.running(); }
  // The counts of the batch running, or of the last one.
  const BatchProgress& progress() const { return packer_.progress(); }
  // Those counts in the CLI's words ("N packed, M refused, ...").
  std::string Summary() const { return SummaryLine(packer_.progress(), packer_.options().unpack); }

  // Ends a running compressor and the batch; nothing more is packed.
  void Cancel() { packer_.Cancel(); }
  bool cancelled() const { return packer_.cancelled(); }

  // Ends every running compressor at once, without waiting for the batch
  // (the runner ends them); cancel first.
  void EndCompressors() { packer_.EndCompressors(); }

  // Removes the work folders of every pack, running or not, at once: for an
  // end that cannot wait for the batch to return. End the compressors first.
  void RemoveWorkFolders() { packer_.RemoveWorkFolders(); }

  const std::vector<std::string>& lines() const { return packer_.lines(); }
  const std::string& text() const { return packer_.text(); }
  // The window's private work folder, which holds those of the packs; empty
  // until the first drop made it.
  const std::string& work_dir() const { return packer_.work_dir(); }

 private:
  static PackerOptions WithJobs(PackerOptions options, int jobs);

  Hooks hooks_;
  Packer packer_;
};

}  // namespace quillfold::win32ui
