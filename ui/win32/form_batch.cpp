#include "ui/win32/form_batch.h"

#include <atomic>
#include <utility>

#include "engine/batch.h"
#include "engine/log.h"
#include "engine/pack.h"

namespace quillfold::win32ui {

struct FormBatch::State {
  State(runner::RunnerOptions options, Hooks hooks_in)
      : hooks(std::move(hooks_in)),
        log([this](const std::string& msg) {
          if (hooks.show_line) hooks.show_line(msg);
        }),
        runner([this, &options] {
          options.service_events = hooks.service_events;
          options.cancel = &cancel;
          return std::move(options);
        }()),
        context{log, runner, [this] { return hooks.trim && hooks.trim(); }, {}},
        driver(context) {}

  Hooks hooks;
  std::atomic<bool> cancel{false};
  ActivityLog log;
  runner::Runner runner;
  PackContext context;
  BatchDriver driver;
};

FormBatch::FormBatch(runner::RunnerOptions options, Hooks hooks)
    : state_(std::make_unique<State>(std::move(options), std::move(hooks))) {}

FormBatch::~FormBatch() = default;

void FormBatch::Log(const std::string& msg) { state_->log.TextOut(msg); }

void FormBatch::Drop(const std::vector<std::string>& files) { state_->driver.Form_OLEDragDrop(files); }

bool FormBatch::running() const { return state_->driver.running(); }

void FormBatch::Cancel() { state_->cancel.store(true); }

bool FormBatch::cancelled() const { return state_->cancel.load(); }

const std::vector<std::string>& FormBatch::lines() const { return state_->log.lines(); }

const std::string& FormBatch::text() const { return state_->log.text(); }

const std::string& FormBatch::work_dir() const { return state_->runner.work_dir(); }

}  // namespace quillfold::win32ui
