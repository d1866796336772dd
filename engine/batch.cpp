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

void Refuse(const FileTask& task, const std::string& inFile, const std::string& reason, ActivityLog& log) {
  if (task.refuse) {
    task.refuse(inFile, reason, log);
    return;
  }
  log.TextOut(reason);
  log.TextOut("Unable to pack " + ShownName(inFile));
}

// Runs the task on `inFile`; whatever goes wrong in it (an exception: memory
// that cannot be had, say) is that file's failure, logged as such, and never
// ends the batch.
std::int32_t RunTask(const FileTask& task, const BatchItem& item, PackContext& context) {
  const std::string& inFile = item.path;
  try {
    return task.run ? task.run(item, context) : PackAndReport(item, context);
  } catch (const std::exception& e) {
    context.failed = true;
    Refuse(task, inFile, "Unable to go on with " + ShownName(inFile) + ": " + e.what(), context.log);
  } catch (...) {
    context.failed = true;
    Refuse(task, inFile, "Unable to go on with " + ShownName(inFile) + ": an unknown error", context.log);
  }
  return 0;
}

std::int64_t InputSize(const BatchItem& item) {
  return item.zip ? static_cast<std::int64_t>(item.zip->size) : FileSize(item.path);
}

bool Cancelled(const runner::Runner& runner) {
  const std::atomic<bool>* cancel = runner.options().cancel;
  return cancel != nullptr && cancel->load();
}

}  // namespace

std::string NameNotAllowedLine(const std::string& path, const std::string& why) {
  return "Cannot read " + path + ": " + why + ".";
}

std::int32_t PackAndReport(const std::string& inFile, PackContext& context) {
  return PackAndReport(BatchItem{.path = inFile, .output = OutputPath(inFile)}, context);
}

std::int32_t PackAndReport(const BatchItem& item, PackContext& context) {
  const std::string& inFile = item.path;
  const std::string& outFile = item.output;
  const std::int32_t size =
      item.zip ? PackZipRom(*item.zip, outFile, context) : PackFile(inFile, outFile, context);
  if (size != 0) {
    context.log.TextOut("Compressed NES file " + outFile + " down to " + std::to_string(size) + " bytes.");
  } else if (Cancelled(context.runner)) {
    context.log.TextOut("Stopped before " + ShownName(inFile) + " was packed.");
  } else {
    context.log.TextOut("Unable to pack " + ShownName(inFile));
  }
  return size;
}

BatchDriver::BatchDriver(PackContext& context, Options options)
    : context_(context), options_(std::move(options)), claims_(std::make_unique<OutputClaims>()),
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

void BatchDriver::Settle(const BatchItem& item, std::vector<std::string> lines, std::int32_t size,
                         FileResult::Kind kind, std::int64_t input_size) {
  if (item.skipped) {
    kind = FileResult::Kind::kSkipped;
    ++progress_.skipped;
  } else {
    ++progress_.done;
  }
  if (kind == FileResult::Kind::kSkipped) {
  } else if (kind == FileResult::Kind::kPacked) {
    ++progress_.packed;
    progress_.raw_bytes += input_size;
    progress_.packed_bytes += size;
  } else if (kind == FileResult::Kind::kStopped) {
    ++progress_.stopped;
  } else {
    ++progress_.refused;
  }
  if (!options_.on_file) return;
  FileResult result;
  result.kind = kind;
  result.input = item.path;
  result.output = item.output;
  result.bytes_in = input_size;
  result.bytes_out = size;
  SetLoggedLines(result, std::move(lines));
  options_.on_file(result);
}

void BatchDriver::SettleStopped(const BatchItem& item, ActivityLog& log) {
  const std::string line = "Stopped before " + ShownName(item.path) + " was " + options_.task.done_word + ".";
  log.TextOut(line);
  Settle(item, {line}, 0, FileResult::Kind::kStopped, InputSize(item));
  Report();
}

FileResult::Kind BatchDriver::KindOf(std::int32_t size, const PackContext& context) const {
  if (size != 0) return FileResult::Kind::kPacked;
  if (cancelled()) return FileResult::Kind::kStopped;
  return context.failed ? FileResult::Kind::kFailed : FileResult::Kind::kRefused;
}

BatchItem BatchDriver::NameNotAllowedItem(const std::string& path, const std::string& why) const {
  ActivityLog lines;
  Refuse(options_.task, path, NameNotAllowedLine(path, why), lines);
  return {.path = path, .notes = lines.lines(), .output = {}, .refused = true};
}

std::string BatchDriver::RefusalBefore(const std::string& input) const {
  return input.empty() ? "Cannot read \"\": " + WhyUnreadable(input) : std::string();
}

std::string BatchDriver::RefusalOfOutput(std::size_t place, const std::string& output) {
  const std::string* same = claims_->InputAt(output);
  if (same == nullptr) return {};
  claims_->Finish(place, false);  // the claim just taken is given up
  return output + " is the same file as " + *same + ", an input of this batch; it is not written over.";
}

void BatchDriver::Enqueue(const std::vector<std::string>& files) {
  for (const std::string& file : files) {
    const std::size_t first = queue_.size();
    try {
      EnqueueOne(file);
    } catch (const std::exception& e) {
      // A name that cannot even be looked at (no memory for a huge folder,
      // a name the system cannot convert) is that name's line alone.
      queue_.push_back({.path = {}, .notes = {"Unable to go on with " + ShownName(file) + ": " + e.what()}});
      ++progress_.unreadable;
    }
    // Each item remembers its drop: the same ROM dropped again is packed
    // again once its earlier drop has ended.
    for (std::size_t i = first; i < queue_.size(); ++i) queue_[i].drop = drops_;
  }
}

void BatchDriver::EnqueueOne(const std::string& file) {
  if (const std::string device = fileio::DeviceInPath(file); !device.empty()) {
    queue_.push_back(NameNotAllowedItem(file, "it names the device " + device +
                                                  ", which Windows opens in place of a file of that name"));
    ++progress_.total;
    return;
  }
  std::error_code error;
  if (!file.empty() && fs::is_directory(PathFromUtf8(file), error)) {
    FolderContents contents = FilesInFolder(file, {.takes = options_.task.in_folder,
                                                   .archives = options_.task.archives,
                                                   .skip_packed = options_.task.skip_packed});
    // A folder that could not be read is counted, and not said to hold nothing.
    progress_.unreadable += contents.problems.size();
    if (contents.files.empty() && contents.skipped.empty() && contents.problems.empty()) {
      contents.problems.push_back("Folder " + file + " holds no ROM.");
    }
    if (!contents.problems.empty()) queue_.push_back({.path = {}, .notes = std::move(contents.problems)});
    for (const std::string& rom : contents.files) {
      if (const auto unfit = contents.not_allowed.find(rom); unfit != contents.not_allowed.end()) {
        queue_.push_back(NameNotAllowedItem(rom, unfit->second));
        ++progress_.total;
      } else {
        EnqueueInput(rom, file);
      }
    }
    for (std::string& ours : contents.skipped) queue_.push_back({.path = std::move(ours), .skipped = true});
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
    if (contents.unreadable) {
      queue_.push_back({.path = path, .notes = std::move(contents.lines), .output = {}, .refused = true});
      ++progress_.total;
      return;
    }
    if (!contents.lines.empty()) queue_.push_back({.path = {}, .notes = std::move(contents.lines)});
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
      queue_.push_back({.path = {}, .notes = {"Unable to enter the program's folder: its location is unknown."}});
    } else if (fs::current_path(PathFromUtf8(program_dir), error); error) {
      queue_.push_back({.path = {}, .notes = {"Unable to enter the program's folder " + program_dir + ": " +
                                              error.message()}});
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
  if (options_.jobs == 1) {
    RunOneAtATime();
  } else {
    RunConcurrently();
  }
}

void BatchDriver::RunOneAtATime() {
  std::size_t place = 0;
  while (!queue_.empty()) {
    const Item item = std::move(queue_.front());
    queue_.pop_front();
    if (item.path.empty() && !item.notes.empty()) {
      for (const std::string& note : item.notes) {
        context_.log.TextOut(note);
        if (options_.on_note) options_.on_note(note);
      }
      continue;
    }
    if (item.skipped || item.refused) {
      // Nothing to log for what a walk passed over: the summary counts it.
      for (const std::string& line : item.notes) context_.log.TextOut(line);
      Settle(item, item.notes, 0, FileResult::Kind::kRefused, 0);
      Report();
      continue;
    }
    if (cancelled()) {
      SettleStopped(item, context_.log);
      continue;
    }
    const std::string& output = item.output;
    const std::size_t first_line = context_.log.lines().size();
    // Measured before anything is written: an output may be the input itself.
    const std::int64_t input_size = InputSize(item);
    std::int32_t size = 0;
    FileResult::Kind kind = FileResult::Kind::kRefused;
    // The claims first: an output an earlier input is writing is not looked
    // at (on Windows, a file held open cannot be renamed over).
    std::string refusal = RefusalBefore(item.path);
    if (refusal.empty()) {
      if (const OutputClaims::Claim* earlier = claims_->Take(place, item.drop, item.path, output); earlier != nullptr) {
        refusal = OutputWrittenEarlier(output, earlier->input);
      } else {
        refusal = RefusalOfOutput(place, output);
      }
    }
    if (!refusal.empty()) {
      Refuse(options_.task, item.path, refusal, context_.log);
    } else {
      progress_.current = item.path;
      Report();
      context_.failed = false;
      context_.written = written_.get();
      context_.written_for = item.path;
      context_.drop = item.drop;
      size = RunTask(options_.task, item, context_);
      context_.written = nullptr;
      kind = KindOf(size, context_);
      claims_->Finish(place, size != 0);
      progress_.current.clear();
    }
    ++place;
    const std::vector<std::string>& logged = context_.log.lines();
    Settle(item, std::vector<std::string>(logged.begin() + static_cast<std::ptrdiff_t>(first_line), logged.end()),
           size, kind, input_size);
    Report();
  }
}

void BatchDriver::RunConcurrently() {
  // Every item from the oldest whose lines are not yet logged, in drop order.
  enum class Stage { kWaiting, kRunning, kDone };
  struct Entry {
    std::size_t place;
    Item item;
    Stage stage = Stage::kWaiting;
    std::vector<std::string> lines;
    std::int32_t size = 0;
    FileResult::Kind kind = FileResult::Kind::kRefused;
    std::int64_t input_size = 0;
    bool is_file = true;
  };
  // What a worker did with one file.
  struct Finished {
    std::size_t place;
    std::vector<std::string> lines;
    std::int32_t size;
    bool failed;
    std::int64_t input_size;
  };
  std::vector<Finished> finished;
  std::deque<Entry> order;
  std::size_t next_place = 0;
  std::size_t running = 0;
  const std::size_t jobs = static_cast<std::size_t>(options_.jobs);
  const runner::RunnerOptions& hooks = context_.runner.options();
  const std::chrono::milliseconds poll = std::max(hooks.poll_interval, std::chrono::milliseconds(1));
  WorkerPool workers(options_.jobs, hooks);
  // Inputs waiting for the one that holds their output, by that one's place;
  // and the lists of those whose holder has finished, oldest first, to be
  // asked again in their order.
  std::map<std::size_t, std::vector<std::size_t>> waiting_on;
  std::deque<std::vector<std::size_t>> ready;
  // `order` holds consecutive places from its front; null for one no longer
  // in it (logged already: stopped while it waited).
  const auto at = [&](std::size_t place) -> Entry* {
    return order.empty() || place < order.front().place ? nullptr : &order[place - order.front().place];
  };

  // Starts `entry` on a worker, or settles it at once when an earlier input
  // has already written its output. False while that earlier one still runs.
  const auto start = [&](Entry& entry) {
    if (entry.item.skipped || entry.item.refused) {
      entry.lines = entry.item.notes;
      entry.stage = Stage::kDone;
      return true;
    }
    const std::string& output = entry.item.output;
    std::string refusal = RefusalBefore(entry.item.path);
    if (refusal.empty()) {
      if (const OutputClaims::Claim* earlier = claims_->Take(entry.place, entry.item.drop, entry.item.path, output);
          earlier != nullptr) {
        if (earlier->state == OutputClaims::State::kRunning) {
          // Asked again only once that one has finished, never on every turn
          // of the loop: a thousand inputs waiting on one output cost one
          // look each, not one each for every file that finishes.
          waiting_on[earlier->holder].push_back(entry.place);
          return false;
        }
        refusal = OutputWrittenEarlier(output, earlier->input);
      } else {
        refusal = RefusalOfOutput(entry.place, output);
      }
    }
    if (!refusal.empty()) {
      ActivityLog refused;
      Refuse(options_.task, entry.item.path, refusal, refused);
      entry.lines = refused.lines();
      entry.input_size = InputSize(entry.item);
      entry.stage = Stage::kDone;
      return true;
    }
    // The trim option is read here, on the calling thread, as the file starts.
    const bool trim = context_.trim && context_.trim();
    workers.Submit([this, &finished, place = entry.place, item = entry.item, trim](
                       runner::Runner& runner, std::counting_semaphore<>& slots) -> WorkerPool::Finish {
      // Each file has a context and a log buffer of its own; the calling
      // thread hands its lines on in drop order.
      ActivityLog log;
      PackContext context{log, runner, [trim] { return trim; }, context_.on_block, context_.check};
      context.verify = context_.verify;
      context.force = context_.force;
      context.make_output_folder = context_.make_output_folder;
      context.compressor_slots = &slots;
      context.written = written_.get();
      context.written_for = item.path;
      context.drop = item.drop;
      // Measured before anything is written: an output may be the input itself.
      const std::int64_t input_size = InputSize(item);
      const std::int32_t size = RunTask(options_.task, item, context);
      return [&finished, done = Finished{place, log.lines(), size, size == 0 && context.failed, input_size}] {
        finished.push_back(done);
      };
    });
    entry.stage = Stage::kRunning;
    ++running;
    progress_.current = entry.item.path;
    Report();
    return true;
  };

  for (;;) {
    const bool stop = cancelled();
    if (stop) {
      // Nothing new starts; what runs ends as its compressor is stopped, and
      // what waits is logged as stopped, in its place.
      while (!queue_.empty()) {
        order.push_back(Entry{.place = next_place++, .item = std::move(queue_.front())});
        queue_.pop_front();
        Entry& entry = order.back();
        entry.is_file = !entry.item.path.empty() || entry.item.notes.empty();
        if (!entry.is_file) entry.lines = entry.item.notes;
      }
      for (Entry& entry : order) {
        if (entry.stage != Stage::kWaiting) continue;
        entry.stage = Stage::kDone;
        if (!entry.is_file) continue;
        if (entry.item.skipped || entry.item.refused) {
          entry.lines = entry.item.notes;
          continue;
        }
        entry.lines = {"Stopped before " + ShownName(entry.item.path) + " was " + options_.task.done_word + "."};
        entry.kind = FileResult::Kind::kStopped;
        entry.input_size = InputSize(entry.item);
      }
    }
    while (running < jobs && !ready.empty()) {
      std::vector<std::size_t>& list = ready.front();
      std::size_t next = 0;
      while (next < list.size() && running < jobs) {
        Entry* entry = at(list[next++]);
        if (entry == nullptr || entry->stage != Stage::kWaiting || !start(*entry)) continue;
        if (entry->stage == Stage::kRunning) {
          // It holds the output now: the rest wait for it, not asked yet.
          std::vector<std::size_t>& after = waiting_on[entry->place];
          after.insert(after.end(), list.begin() + static_cast<std::ptrdiff_t>(next), list.end());
          next = list.size();
        }
      }
      list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(next));
      if (list.empty()) ready.pop_front();
    }
    while (!stop && running < jobs && !queue_.empty()) {
      Entry& entry = order.emplace_back(Entry{.place = next_place++, .item = std::move(queue_.front())});
      queue_.pop_front();
      if (entry.item.path.empty() && !entry.item.notes.empty()) {
        entry.lines = entry.item.notes;
        entry.stage = Stage::kDone;
        entry.is_file = false;
        continue;
      }
      start(entry);
    }
    // Hand on, in order, the lines of every item whose turn has come.
    while (!order.empty() && order.front().stage == Stage::kDone) {
      Entry& entry = order.front();
      for (const std::string& line : entry.lines) {
        context_.log.TextOut(line);
        if (!entry.is_file && options_.on_note) options_.on_note(line);
      }
      if (entry.is_file) {
        Settle(entry.item, std::move(entry.lines), entry.size, entry.kind, entry.input_size);
        if (running == 0) progress_.current.clear();
        Report();
      }
      order.pop_front();
    }
    if (order.empty() && queue_.empty()) break;

    for (const WorkerPool::Finish& finish : workers.Collect(poll)) finish();
    for (Finished& done : std::exchange(finished, {})) {
      const auto it = std::find_if(order.begin(), order.end(), [&](const Entry& e) { return e.place == done.place; });
      claims_->Finish(done.place, done.size != 0);
      if (const auto waiters = waiting_on.find(done.place); waiters != waiting_on.end()) {
        ready.push_back(std::move(waiters->second));
        waiting_on.erase(waiters);
      }
      --running;
      if (it == order.end()) continue;
      it->lines = std::move(done.lines);
      it->size = done.size;
      it->kind = done.size != 0 ? FileResult::Kind::kPacked
                 : cancelled()  ? FileResult::Kind::kStopped
                 : done.failed  ? FileResult::Kind::kFailed
                                : FileResult::Kind::kRefused;
      it->input_size = done.input_size;
      it->stage = Stage::kDone;
    }
    // A window pumps its events here; a drop made now only queues.
    if (!cancelled() && hooks.service_events) hooks.service_events();
  }
}

}  // namespace quillfold
