#include "engine/packer.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "engine/batch.h"
#include "engine/log.h"
#include "engine/pack.h"
#include "engine/unpack.h"
#include "runner/runner.h"

namespace quillfold {

std::string TempFolderNotice() { return runner::TempDirectoryNotice(); }

struct Packer::State {
  State(PackerOptions options_in, PackerHooks hooks_in)
      : options(std::move(options_in)),
        hooks(std::move(hooks_in)),
        log([this](const std::string& msg) {
          if (hooks.on_line) hooks.on_line(msg);
        }),
        runner_options{.temp_dir = options.temp_dir,
                       .apack = AbsolutePath(options.apack),
                       .service_events = hooks.service_events,
                       .cancel = options.stop != nullptr ? options.stop : &cancel,
                       .poll_interval = options.poll_interval,
                       .time_limit = options.time_limit} {}

  // What the batch does with each file: pack it, or turn a packed ROM back
  // into a plain one.
  FileTask Task() const {
    FileTask task;
    if (options.unpack) {
      task.action = Outcome::Action::kUnpack;
      task.output_suffix = std::string(kUnpackedSuffix);
      task.in_folder = IsPackedRomName;
      task.archives = false;
      task.skip_packed = false;
      task.run = [](const BatchItem& item, PackContext& pack) {
        return UnpackRom(item.path, item.output,
                         {.force = pack.force,
                          .make_output_folder = pack.make_output_folder,
                          .limits = InPlaceLimitsOf(pack.runner.options())});
      };
    } else {
      task.say_verified = options.log_verified && options.verify;
    }
    return task;
  }

  // The runner, the context and the driver are made with the first drop:
  // with work_in_one_folder, inside the packer's own work folder, so that
  // removing it removes those of every pack.
  void Start() {
    if (driver) return;
    runner::RunnerOptions pack_options = runner_options;
    if (options.work_in_one_folder) {
      home.emplace(runner_options);
      std::string ignored;
      if (home->work_files(&ignored)) pack_options.temp_dir = home->work_dir();
    }
    runner = std::make_unique<runner::Runner>(std::move(pack_options));
    context = std::make_unique<PackContext>(PackContext{*runner, [this] { return hooks.trim && hooks.trim(); }, {}});
    context->verify = options.verify;
    context->force = options.force;
    context->make_output_folder = !options.output_dir.empty();
    driver = std::make_unique<BatchDriver>(
        log, *context, BatchDriver::Options{.enter_program_dir = options.enter_program_dir,
                                       .program_dir = options.program_dir,
                                       .jobs = options.jobs > 0 ? options.jobs : BatchDriver::DefaultJobs(),
                                       .task = Task(),
                                       .output_dir = options.output_dir.empty() ? std::string()
                                                                                : AbsolutePath(options.output_dir),
                                       .on_progress = hooks.on_progress,
                                       .on_file = hooks.on_file,
                                       .on_note = hooks.on_note});
  }

  PackerOptions options;
  PackerHooks hooks;
  std::atomic<bool> cancel{false};
  ActivityLog log;
  runner::RunnerOptions runner_options;
  // Declared before the packs' runner, so that it is removed after it.
  std::optional<runner::Runner> home;
  std::unique_ptr<runner::Runner> runner;
  std::unique_ptr<PackContext> context;
  std::unique_ptr<BatchDriver> driver;
  const BatchProgress none;
  const std::string no_folder;
};

Packer::Packer(PackerOptions options, PackerHooks hooks)
    : state_(std::make_unique<State>(std::move(options), std::move(hooks))) {}

Packer::~Packer() = default;

void Packer::AddFiles(const std::vector<std::string>& paths) {
  state_->Start();
  state_->driver->Form_OLEDragDrop(paths);
}

void Packer::Log(const std::string& msg) { state_->log.TextOut(msg); }

void Packer::Cancel() { state_->cancel.store(true); }

bool Packer::cancelled() const { return state_->runner_options.cancel->load(); }

bool Packer::running() const { return state_->driver && state_->driver->running(); }

std::size_t Packer::queued() const { return state_->driver ? state_->driver->queued() : 0; }

const BatchProgress& Packer::progress() const { return state_->driver ? state_->driver->progress() : state_->none; }

const std::vector<std::string>& Packer::lines() const { return state_->log.lines(); }

const std::string& Packer::text() const { return state_->log.text(); }

const std::string& Packer::work_dir() const {
  if (state_->home) return state_->home->work_dir();
  return state_->runner ? state_->runner->work_dir() : state_->no_folder;
}

void Packer::EndCompressors() { runner::EndRunningCompressors(); }

void Packer::RemoveWorkFolders() {
  const std::string& dir = work_dir();
  if (dir.empty()) return;
  const std::filesystem::path folder = PathFromUtf8(dir);
  // The packs' threads, their compressors just ended, are still closing and
  // deleting their work files: a file held open, or deleted between the
  // listing of its folder and its removal, leaves that folder in place. Tried
  // again until the folder is gone, for a few seconds at most.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    std::error_code error;
    std::filesystem::remove_all(folder, error);
    std::error_code missing;
    if (!std::filesystem::exists(std::filesystem::symlink_status(folder, missing))) return;
    if (std::chrono::steady_clock::now() >= give_up) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

const PackerOptions& Packer::options() const { return state_->options; }

int Packer::DefaultJobs() { return BatchDriver::DefaultJobs(); }

}  // namespace quillfold
