/*
 * Connects the packer's callbacks to the window's hooks, skipping a hook that is empty; an empty
 * trim hook counts as unticked.
 */
#include "ui/win32/form_batch.h"

#include <utility>

namespace quillfold::win32ui {

// Both settings replace what the caller's options held; a jobs of 0 is passed on as it is.
PackerOptions FormBatch::WithJobs(PackerOptions options, int jobs) {
  options.jobs = jobs;
  options.work_in_one_folder = true;
  return options;
}

// The callbacks read hooks_ through this, so hooks_ is declared before packer_: it is built first
// and destroyed last.
FormBatch::FormBatch(PackerOptions options, Hooks hooks, int jobs)
    : hooks_(std::move(hooks)),
      packer_(WithJobs(std::move(options), jobs),
              {.on_line =
                   [this](const std::string& msg) {
                     if (hooks_.show_line) hooks_.show_line(msg);
                   },
               .service_events =
                   [this] {
                     if (hooks_.service_events) hooks_.service_events();
                   },
               .trim = [this] { return hooks_.trim && hooks_.trim(); },
               .on_progress =
                   [this](const BatchProgress& progress) {
                     if (hooks_.on_progress) hooks_.on_progress(progress);
                   }}) {}

FormBatch::~FormBatch() = default;

}  // namespace quillfold::win32ui
