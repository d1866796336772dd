#include "ui/win32/form_batch.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <system_error>
#include <utility>

#include "engine/batch.h"
#include "engine/bytes.h"
#include "engine/log.h"
#include "engine/pack.h"

namespace quillfold::win32ui {

struct FormBatch::State {
  State(runner::RunnerOptions options, Hooks hooks_in, int jobs_in)
      : hooks(std::move(hooks_in)),
        jobs(jobs_in > 0 ? jobs_in : BatchDriver::DefaultJobs()),
        log([this](const std::string& msg) {
          if (hooks.show_line) hooks.show_line(msg);
        }),
        base(std::move(options)),
        home(base) {
    base.service_events = hooks.service_events;
    base.cancel = &cancel;
  }

  // The runner, the context and the driver are made with the first drop,
  // inside the window's own work folder: the packs' work folders (one for
  // each pack running at once) all live in it, so removing it removes them.
  void Start() {
    if (driver) return;
    runner::RunnerOptions options = base;
    std::string ignored;
    if (home.work_files(&ignored)) options.temp_dir = home.work_dir();
    runner = std::make_unique<runner::Runner>(std::move(options));
    context = std::make_unique<PackContext>(
        PackContext{log, *runner, [this] { return hooks.trim && hooks.trim(); }, {}});
    driver = std::make_unique<BatchDriver>(*context, BatchDriver::Options{.jobs = jobs});
  }

  Hooks hooks;
  int jobs;
  std::atomic<bool> cancel{false};
  ActivityLog log;
  runner::RunnerOptions base;
  // Declared before the packs' runner, so that it is removed after it.
  runner::Runner home;
  std::unique_ptr<runner::Runner> runner;
  std::unique_ptr<PackContext> context;
  std::unique_ptr<BatchDriver> driver;
};

FormBatch::FormBatch(runner::RunnerOptions options, Hooks hooks, int jobs)
    : state_(std::make_unique<State>(std::move(options), std::move(hooks), jobs)) {}

FormBatch::~FormBatch() = default;

void FormBatch::Log(const std::string& msg) { state_->log.TextOut(msg); }

void FormBatch::Drop(const std::vector<std::string>& files) {
  state_->Start();
  state_->driver->Form_OLEDragDrop(files);
}

bool FormBatch::running() const { return state_->driver && state_->driver->running(); }

void FormBatch::Cancel() { state_->cancel.store(true); }

bool FormBatch::cancelled() const { return state_->cancel.load(); }

void FormBatch::RemoveWorkFolders() {
  if (state_->home.work_dir().empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(PathFromUtf8(state_->home.work_dir()), ignored);
}

const std::vector<std::string>& FormBatch::lines() const { return state_->log.lines(); }

const std::string& FormBatch::text() const { return state_->log.text(); }

const std::string& FormBatch::work_dir() const { return state_->home.work_dir(); }

}  // namespace quillfold::win32ui
