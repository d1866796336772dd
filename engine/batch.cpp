#include "engine/batch.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <filesystem>
#include <map>
#include <system_error>
#include <thread>
#include <utility>

#include "engine/claims.h"
#include "engine/workers.h"

namespace quillfold {
namespace {

namespace fs = std::filesystem;

std::int64_t FileSize(const std::string& path) {
  std::error_code error;
  const std::uintmax_t size = fs::file_size(PathFromUtf8(path), error);
  return error ? 0 : static_cast<std::int64_t>(size);
}

std::int64_t InputSize(const BatchItem& item) {
  return item.zip ? static_cast<std::int64_t>(item.zip->size) : FileSize(item.path);
}

// The outcome of `item` without its work, or before it: an input of `bytes_in` bytes.
Outcome Unworked(const BatchItem& item, const FileTask& task, Outcome::Kind kind, std::int64_t bytes_in) {
  return {.kind = kind, .action = task.action, .input = item.path, .output = item.output, .bytes_in = bytes_in};
}

// Runs the task on `item`; whatever goes wrong in it (an exception: memory
// that cannot be had, say) is that file's failure, and never ends the batch.
// The input's size is measured before anything is written: an output may be
// the input itself.
Outcome RunTask(const FileTask& task, const BatchItem& item, PackContext& context) {
  const std::int64_t input_size = InputSize(item);
  std::string what;
  try {
    Outcome outcome = task.run ? task.run(item, context) : PackItem(item, context);
    outcome.action = task.action;
    outcome.bytes_in = input_size;
    return outcome;
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "an unknown error";
  }
  Outcome failed = Unworked(item, task, Outcome::Kind::kFailed, input_size);
  failed.diagnostics.push_back(
      {Severity::kError, "internal-error", "Unable to go on with " + ShownName(item.path) + ": " + what});
  return failed;
}

// The outcome of `path`, refused by its name alone and never opened: "Cannot
// read PATH: WHY."
Outcome RefusedByName(const std::string& path, const FileTask& task, const char* code, const std::string& why) {
  Outcome refused{.kind = Outcome::Kind::kRefused, .action = task.action, .input = path};
  refused.diagnostics.push_back({Severity::kError, code, "Cannot read " + path + ": " + why + "."});
  return refused;
}

}  // namespace

Outcome PackItem(const BatchItem& item, PackContext& context) {
  return item.zip ? PackZipRom(*item.zip, item.output, context) : PackFile(item.path, item.output, context);
}

// Takes the queue's items in drop order until the queue is empty. Each
// file's claim on its output and its refusals are decided here as its turn
// comes, its work is done by a worker (at one job, the calling thread
// itself), its kind is settled here once the work is done, and its lines are
// logged once it and every item before it are done.
class BatchDriver::Scheduler {
 public:
  explicit Scheduler(BatchDriver& driver);
  void Run();

 private:
  enum class Stage { kWaiting, kRunning, kDone };
  // An item from its turn until its lines are logged.
  struct Entry {
    std::size_t place;
    BatchItem item;
    Stage stage = Stage::kWaiting;
    Outcome outcome;
  };

  // Settles `entry` at once (a note, an input settled before its turn or
  // refused now) or starts its work. False, leaving it waiting, while an
  // earlier input still writes the same output.
  bool Start(Entry& entry);
  // Why the input of `entry` is not to be done; nullopt when it may go on,
  // holding the claim on its output. Sets `wait` instead while an earlier
  // input writing that output still runs, and puts `entry` on that input's
  // waiting list.
  std::optional<Diagnostic> Refusal(const Entry& entry, bool* wait);
  // Asks again the inputs that waited for one that has finished, in their
  // order. True when it has started one and, at one job, is to return.
  bool StartWaiting();
  void Work(Entry& entry);
  // A job's outcome, on the calling thread: the claim given up or kept and
  // the kind decided.
  void Finish(std::size_t place, Outcome outcome);
  void StartWhatFits();
  // The entry at `place`; nullptr once it is logged.
  Entry* At(std::size_t place);
  void StopTheRest();
  void LogWhatIsDone();
  void Wait();

  BatchDriver& driver_;
  const FileTask& task_;
  const std::size_t jobs_;
  std::deque<Entry> order_;  // every item from the oldest whose lines are not yet logged
  std::size_t next_place_ = 0;
  std::size_t running_ = 0;
  // The worker threads when several packs run at once; none at one job.
  std::optional<WorkerPool> workers_;
  std::vector<std::pair<std::size_t, Outcome>> finished_;
  std::chrono::milliseconds poll_;
  // The inputs waiting for the one that holds their output, by that one's
  // place, in their order; and the lists of those whose holder has finished,
  // oldest first. A waiting input is asked again only once its holder has
  // finished, never on every turn: a thousand inputs waiting on one output
  // cost one look each, not one each for every file that finishes.
  std::map<std::size_t, std::deque<std::size_t>> waiting_on_;
  std::deque<std::deque<std::size_t>> ready_;
};

BatchDriver::Scheduler::Scheduler(BatchDriver& driver)
    : driver_(driver),
      task_(driver.options_.task),
      jobs_(static_cast<std::size_t>(driver.options_.jobs)),
      poll_(std::max(driver.context_.runner.options().poll_interval, std::chrono::milliseconds(1))) {
  if (jobs_ > 1) workers_.emplace(driver.options_.jobs, driver.context_.runner.options());
}

void BatchDriver::Scheduler::Run() {
  for (;;) {
    if (driver_.cancelled()) StopTheRest();
    StartWhatFits();
    LogWhatIsDone();
    if (order_.empty() && driver_.queue_.empty()) return;
    Wait();
  }
}

void BatchDriver::Scheduler::StartWhatFits() {
  // At one job the calling thread has done an item once Start returns: its
  // lines are logged before the next one starts.
  if (StartWaiting()) return;
  std::deque<BatchItem>& queue = driver_.queue_;
  while (!driver_.cancelled() && running_ < jobs_ && !queue.empty()) {
    Entry& entry = order_.emplace_back(Entry{.place = next_place_++, .item = std::move(queue.front())});
    queue.pop_front();
    if (Start(entry) && !workers_) return;
  }
}

bool BatchDriver::Scheduler::StartWaiting() {
  while (running_ < jobs_ && !ready_.empty()) {
    std::deque<std::size_t>& list = ready_.front();
    while (!list.empty() && running_ < jobs_) {
      Entry* entry = At(list.front());
      list.pop_front();
      // Logged already (stopped while it waited), or waiting on another now.
      if (entry == nullptr || entry->stage != Stage::kWaiting || !Start(*entry)) continue;
      if (entry->stage == Stage::kRunning) {
        // It holds the output now: the rest wait for it, not asked yet.
        std::deque<std::size_t>& after = waiting_on_[entry->place];
        if (after.empty()) {
          after = std::move(list);
        } else {
          after.insert(after.end(), list.begin(), list.end());
        }
        list.clear();
      }
      if (!workers_) {
        if (list.empty()) ready_.pop_front();
        return true;
      }
    }
    if (list.empty()) ready_.pop_front();
  }
  return false;
}

BatchDriver::Scheduler::Entry* BatchDriver::Scheduler::At(std::size_t place) {
  // `order_` holds consecutive places from its front.
  if (order_.empty() || place < order_.front().place) return nullptr;
  const std::size_t index = place - order_.front().place;
  return index < order_.size() ? &order_[index] : nullptr;
}

bool BatchDriver::Scheduler::Start(Entry& entry) {
  const BatchItem& item = entry.item;
  if (!item.notes.empty() || item.settled) {
    if (item.settled) entry.outcome = *item.settled;
    entry.stage = Stage::kDone;
    return true;
  }
  bool wait = false;
  std::optional<Diagnostic> refusal = Refusal(entry, &wait);
  if (wait) return false;
  if (!refusal) {
    Work(entry);
    return true;
  }
  entry.outcome = Unworked(item, task_, Outcome::Kind::kRefused, InputSize(item));
  entry.outcome.diagnostics.push_back(std::move(*refusal));
  entry.stage = Stage::kDone;
  return true;
}

std::optional<Diagnostic> BatchDriver::Scheduler::Refusal(const Entry& entry, bool* wait) {
  const BatchItem& item = entry.item;
  if (item.path.empty()) {
    return Diagnostic{Severity::kError, "input-unreadable", "Cannot read \"\": " + WhyUnreadable({})};
  }
  // The claims first: an output an earlier input is writing is not looked
  // at (on Windows, a file held open cannot be renamed over).
  OutputClaims& claims = *driver_.claims_;
  if (const OutputClaims::Claim* earlier = claims.Take(entry.place, item.drop, item.path, item.output)) {
    if (earlier->state == OutputClaims::State::kRunning) {
      waiting_on_[earlier->holder].push_back(entry.place);
      *wait = true;
      return std::nullopt;
    }
    return Diagnostic{Severity::kError, "output-claimed", OutputWrittenEarlier(item.output, earlier->input)};
  }
  if (const std::string* same = claims.InputAt(item.output)) {
    claims.Finish(entry.place, false);  // the claim just taken is given up
    return Diagnostic{Severity::kError, "output-is-input",
                      item.output + " is the same file as " + *same +
                          ", an input of this batch; it is not written over."};
  }
  return std::nullopt;
}

void BatchDriver::Scheduler::Work(Entry& entry) {
  entry.stage = Stage::kRunning;
  ++running_;
  driver_.progress_.current = entry.item.path;
  driver_.Report();
  PackContext& shared = driver_.context_;
  if (!workers_) {
    // The one worker is the calling thread, with the context as given: its
    // runner services the window's events while the compressor runs, and a
    // drop made meanwhile only queues.
    shared.written = driver_.written_.get();
    shared.written_for = entry.item.path;
    shared.drop = entry.item.drop;
    Outcome outcome = RunTask(task_, entry.item, shared);
    shared.written = nullptr;
    Finish(entry.place, std::move(outcome));
    return;
  }
  // The trim option is read here, on the calling thread, as the file starts.
  const bool trim = shared.trim && shared.trim();
  workers_->Submit([this, &shared, written = driver_.written_.get(), place = entry.place, item = entry.item, trim](
                       runner::Runner& runner, std::counting_semaphore<>& slots) -> WorkerPool::Finish {
    // Each file has a context of its own; the calling thread logs its lines in drop order.
    PackContext context{runner, [trim] { return trim; }, shared.on_block, shared.check};
    context.verify = shared.verify;
    context.force = shared.force;
    context.make_output_folder = shared.make_output_folder;
    context.compressor_slots = &slots;
    context.written = written;
    context.written_for = item.path;
    context.drop = item.drop;
    return [this, place, outcome = RunTask(task_, item, context)] { finished_.emplace_back(place, outcome); };
  });
}

void BatchDriver::Scheduler::Finish(std::size_t place, Outcome outcome) {
  driver_.claims_->Finish(place, outcome.kind == Outcome::Kind::kPacked);
  if (const auto waiters = waiting_on_.find(place); waiters != waiting_on_.end()) {
    ready_.push_back(std::move(waiters->second));
    waiting_on_.erase(waiters);
  }
  --running_;
  if (outcome.kind != Outcome::Kind::kPacked && driver_.cancelled()) outcome.kind = Outcome::Kind::kStopped;
  const auto it = std::find_if(order_.begin(), order_.end(), [&](const Entry& e) { return e.place == place; });
  if (it == order_.end()) return;
  it->outcome = std::move(outcome);
  it->stage = Stage::kDone;
}

void BatchDriver::Scheduler::StopTheRest() {
  // Nothing new starts; what runs ends as its compressor is stopped, and
  // what waits is logged as stopped, in its place.
  std::deque<BatchItem>& queue = driver_.queue_;
  while (!queue.empty()) {
    order_.push_back(Entry{.place = next_place_++, .item = std::move(queue.front())});
    queue.pop_front();
  }
  for (Entry& entry : order_) {
    if (entry.stage != Stage::kWaiting) continue;
    entry.stage = Stage::kDone;
    if (!entry.item.notes.empty()) continue;
    entry.outcome = entry.item.settled
                        ? *entry.item.settled
                        : Unworked(entry.item, task_, Outcome::Kind::kStopped, InputSize(entry.item));
  }
}

void BatchDriver::Scheduler::LogWhatIsDone() {
  while (!order_.empty() && order_.front().stage == Stage::kDone) {
    const Entry& entry = order_.front();
    for (const Diagnostic& note : entry.item.notes) {
      driver_.log_.TextOut(note.text);
      if (driver_.options_.on_note) driver_.options_.on_note(note);
    }
    if (entry.item.notes.empty()) {
      if (running_ == 0) driver_.progress_.current.clear();
      driver_.Settle(entry.outcome);
    }
    order_.pop_front();
  }
}

void BatchDriver::Scheduler::Wait() {
  if (!workers_) return;
  for (const WorkerPool::Finish& finish : workers_->Collect(poll_)) finish();
  for (auto& [place, outcome] : std::exchange(finished_, {})) Finish(place, std::move(outcome));
  // A window pumps its events here; a drop made now only queues.
  const runner::RunnerOptions& hooks = driver_.context_.runner.options();
  if (!driver_.cancelled() && hooks.service_events) hooks.service_events();
}

BatchDriver::BatchDriver(ActivityLog& log, PackContext& context, Options options)
    : log_(log), context_(context), options_(std::move(options)), claims_(std::make_unique<OutputClaims>()),
      written_(std::make_unique<WrittenFiles>()) {
  options_.jobs = std::max(options_.jobs, 1);
}

BatchDriver::~BatchDriver() = default;

int BatchDriver::DefaultJobs() { return static_cast<int>(std::max(1u, std::thread::hardware_concurrency())); }

bool BatchDriver::cancelled() const {
  const std::atomic<bool>* cancel = context_.runner.options().cancel;
  return cancel != nullptr && cancel->load();
}

void BatchDriver::Report() {
  if (options_.on_progress) options_.on_progress(progress_);
}

void BatchDriver::Settle(const Outcome& outcome) {
  for (const std::string& line : LogLines(outcome, options_.task.say_verified)) log_.TextOut(line);
  progress_.Count(outcome);
  if (options_.on_file) options_.on_file(outcome);
  Report();
}

void BatchDriver::Enqueue(const std::vector<std::string>& files) {
  for (const std::string& file : files) {
    const std::size_t first = queue_.size();
    try {
      EnqueueOne(file);
    } catch (const std::exception& e) {
      // A name that cannot even be looked at (no memory for a huge folder,
      // a name the system cannot convert) is that name's line alone.
      Outcome unreadable{.kind = Outcome::Kind::kUnreadable, .action = options_.task.action, .input = file};
      unreadable.diagnostics.push_back(
          {Severity::kError, "internal-error", "Unable to go on with " + ShownName(file) + ": " + e.what()});
      queue_.push_back({.settled = std::move(unreadable)});
    }
    // Each item remembers its drop: the same ROM dropped again is packed
    // again once its earlier drop has ended.
    for (std::size_t i = first; i < queue_.size(); ++i) queue_[i].drop = drops_;
  }
}

void BatchDriver::EnqueueOne(const std::string& file) {
  if (const std::string device = fileio::DeviceInPath(file); !device.empty()) {
    queue_.push_back({.path = file,
                      .settled = RefusedByName(file, options_.task, "device-name",
                                               "it names the device " + device +
                                                   ", which Windows opens in place of a file of that name")});
    ++progress_.total;
    return;
  }
  std::error_code error;
  if (!file.empty() && fs::is_directory(PathFromUtf8(file), error)) {
    FolderContents contents = FilesInFolder(file, {.takes = options_.task.in_folder,
                                                   .archives = options_.task.archives,
                                                   .skip_packed = options_.task.skip_packed});
    // A folder that could not be read is counted, and not said to hold nothing.
    for (std::string& problem : contents.problems) {
      Outcome unreadable{.kind = Outcome::Kind::kUnreadable, .action = options_.task.action, .input = file};
      unreadable.diagnostics.push_back({Severity::kError, "folder-unreadable", std::move(problem)});
      queue_.push_back({.settled = std::move(unreadable)});
    }
    if (contents.files.empty() && contents.skipped.empty() && contents.problems.empty()) {
      queue_.push_back({.notes = {{Severity::kInfo, "no-rom", "Folder " + file + " holds no ROM."}}});
    }
    for (const std::string& rom : contents.files) {
      if (const auto unfit = contents.not_allowed.find(rom); unfit != contents.not_allowed.end()) {
        const bool device = !fileio::DeviceName(PathFromUtf8(rom).filename()).empty();
        queue_.push_back({.path = rom,
                          .settled = RefusedByName(rom, options_.task, device ? "device-name" : "name-not-allowed",
                                                   unfit->second)});
        ++progress_.total;
      } else {
        EnqueueInput(rom, file);
      }
    }
    for (std::string& ours : contents.skipped) {
      queue_.push_back({.settled = Outcome{.kind = Outcome::Kind::kSkipped, .action = options_.task.action,
                                           .input = std::move(ours)}});
    }
  } else {
    EnqueueInput(file, fileio::Utf8Text(PathFromUtf8(file).parent_path()));
  }
}

void BatchDriver::EnqueueInput(const std::string& path, const std::string& base) {
  const auto placed = [&](std::string output) {
    return options_.output_dir.empty() ? output : OutputInFolder(output, base, options_.output_dir);
  };
  claims_->AddInput(path);
  std::error_code error;
  if (options_.task.archives && IsZipName(path) && fs::is_regular_file(PathFromUtf8(path), error)) {
    ZipContents contents = RomsInZip(path);
    if (contents.refusal) {
      Outcome refused{.kind = Outcome::Kind::kRefused, .action = options_.task.action, .input = path};
      refused.diagnostics.push_back(std::move(*contents.refusal));
      queue_.push_back({.path = path, .settled = std::move(refused)});
      ++progress_.total;
      return;
    }
    if (contents.note) queue_.push_back({.notes = {std::move(*contents.note)}});
    for (ZipRom& rom : contents.roms) {
      std::string output = placed(ZipRomOutputPath(path, rom));
      std::string label = rom.label;
      queue_.push_back({.path = std::move(label),
                        .output = std::move(output),
                        .zip = std::make_shared<const ZipRom>(std::move(rom))});
      ++progress_.total;
    }
    return;
  }
  queue_.push_back({.path = path, .output = placed(PathWithSuffix(path, options_.task.output_suffix))});
  ++progress_.total;
}

void BatchDriver::Form_OLEDragDrop(const std::vector<std::string>& files) {
  // Paths are made absolute against the folder current when the drop came,
  // before the program's folder is entered.
  std::vector<std::string> absolute;
  absolute.reserve(files.size());
  // A path through a device's name (Windows makes "C:\\roms\\CON.nes" the
  // device CON) stays as given: EnqueueOne refuses it, never opened.
  for (const std::string& file : files) {
    absolute.push_back(fileio::DeviceInPath(file).empty() ? AbsolutePath(file) : file);
  }

  if (options_.enter_program_dir) {
    const std::string program_dir =
        options_.program_dir.empty() ? runner::ProgramDirectory() : options_.program_dir;
    std::error_code error;
    if (program_dir.empty()) {
      queue_.push_back({.notes = {{Severity::kWarning, "program-folder",
                                   "Unable to enter the program's folder: its location is unknown."}}});
    } else if (fs::current_path(PathFromUtf8(program_dir), error); error) {
      queue_.push_back({.notes = {{Severity::kWarning, "program-folder",
                                   "Unable to enter the program's folder " + program_dir + ": " + error.message()}}});
    }
  }
  if (!running_) progress_ = {};
  ++drops_;
  Enqueue(absolute);
  // A drop that arrives while the compressor is awaited reaches us from inside
  // the running batch: its files wait their turn in the queue.
  if (running_) return;

  running_ = true;
  struct Idle {
    BatchDriver& driver;
    ~Idle() {
      driver.running_ = false;
      driver.progress_.current.clear();
      *driver.claims_ = OutputClaims();
      driver.written_->Clear();
    }
  } idle{*this};
  Scheduler(*this).Run();
}

}  // namespace quillfold
