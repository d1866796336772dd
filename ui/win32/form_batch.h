// The packing side of frmMain: the activity log, the compressor runner, the
// pack context and the batch driver, behind a boundary that <windows.h> does
// not cross. <wingdi.h> defines TextOut as a macro for the GDI call; neither
// this header nor form_batch.cpp includes it, so ActivityLog::TextOut keeps
// its own name and the window reaches it through FormBatch::Log.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "runner/runner.h"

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
  };

  // `options` names the compressor and the temporary directory; the batch
  // installs the hooks' service_events and its own cancel flag in them.
  // `jobs` packs run at once; 0 means one for each core.
  FormBatch(runner::RunnerOptions options, Hooks hooks, int jobs);
  ~FormBatch();
  FormBatch(const FormBatch&) = delete;
  FormBatch& operator=(const FormBatch&) = delete;

  // TextOut: the activity log gains `msg` and the log box shows it.
  void Log(const std::string& msg);

  // Packs the dropped paths in order; a drop made while a batch runs (from
  // inside its event servicing) is queued behind it and returns at once.
  void Drop(const std::vector<std::string>& files);

  bool running() const;

  // Ends a running compressor and the batch; nothing more is packed.
  void Cancel();
  bool cancelled() const;

  // Removes the work folders of every pack, running or not, at once: for an
  // end that cannot wait for the batch to return. End the compressors first.
  void RemoveWorkFolders();

  const std::vector<std::string>& lines() const;
  const std::string& text() const;
  // The window's private work folder, which holds those of the packs; empty
  // until the first drop made it.
  const std::string& work_dir() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace quillfold::win32ui
