#include "engine/batch.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <filesystem>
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

std::int32_t RunTask(const FileTask& task, const std::string& inFile, PackContext& context) {
  return task.run ? task.run(inFile, context) : PackAndReport(inFile, context);
}

void Refuse(const FileTask& task, const std::string& inFile, const std::string& reason, ActivityLog& log) {
  if (task.refuse) {
    task.refuse(inFile, reason, log);
    return;
  }
  log.TextOut(reason);
  log.TextOut("Unable to pack " + inFile);
}

}  // namespace

std::int32_t PackAndReport(const std::string& inFile, PackContext& context) {
  const std::string outFile = OutputPath(inFile);
  const std::int32_t size = PackFile(inFile, outFile, context);
  if (size != 0) {
    context.log.TextOut("Compressed NES file " + outFile + " down to " + std::to_string(size) + " bytes.");
  } else {
    context.log.TextOut("Unable to pack " + inFile);
  }
  return size;
}

BatchDriver::BatchDriver(PackContext& context, Options options)
    : context_(context), options_(std::move(options)), claims_(std::make_unique<OutputClaims>()) {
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

void BatchDriver::Settle(const std::string& input, std::vector<std::string> lines, std::int32_t size, bool failed,
                         std::int64_t input_size) {
  ++progress_.done;
  if (size != 0) {
    ++progress_.packed;
    progress_.raw_bytes += input_size;
    progress_.packed_bytes += size;
  } else {
    ++progress_.refused;
  }
  if (!options_.on_file) return;
  FileResult result;
  result.kind = size != 0 ? FileResult::Kind::kPacked : failed ? FileResult::Kind::kFailed : FileResult::Kind::kRefused;
  result.input = input;
  result.output = PathWithSuffix(input, options_.task.output_suffix);
  result.bytes_in = input_size;
  result.bytes_out = size;
  SetLoggedLines(result, std::move(lines));
  options_.on_file(result);
}

void BatchDriver::Enqueue(const std::vector<std::string>& files) {
  for (const std::string& file : files) {
    std::error_code error;
    if (!file.empty() && fs::is_directory(PathFromUtf8(file), error)) {
      FolderContents contents = FilesInFolder(file, options_.task.in_folder);
      if (contents.files.empty()) contents.problems.push_back("Folder " + file + " holds no ROM.");
      if (!contents.problems.empty()) {
        queue_.push_back({.path = {}, .notes = std::move(contents.problems), .drop = drops_});
      }
      for (std::string& rom : contents.files) queue_.push_back({.path = std::move(rom), .notes = {}, .drop = drops_});
      progress_.total += contents.files.size();
    } else {
      queue_.push_back({.path = file, .notes = {}, .drop = drops_});
      ++progress_.total;
    }
  }
}

void BatchDriver::Form_OLEDragDrop(const std::vector<std::string>& files) {
  // Paths are made absolute against the folder current when the drop came,
  // before the program's folder is entered.
  std::vector<std::string> absolute;
  absolute.reserve(files.size());
  for (const std::string& file : files) absolute.push_back(AbsolutePath(file));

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
    if (cancelled()) {
      queue_.clear();
      break;
    }
    const Item item = std::move(queue_.front());
    queue_.pop_front();
    if (item.path.empty() && !item.notes.empty()) {
      for (const std::string& note : item.notes) context_.log.TextOut(note);
      continue;
    }
    const std::string output = PathWithSuffix(item.path, options_.task.output_suffix);
    const std::size_t first_line = context_.log.lines().size();
    std::int32_t size = 0;
    bool failed = false;
    if (const OutputClaims::Claim* earlier = claims_->Take(place, item.drop, item.path, output); earlier != nullptr) {
      Refuse(options_.task, item.path, output + " was already written from " + earlier->input + " in this batch.",
             context_.log);
    } else {
      progress_.current = item.path;
      Report();
      context_.failed = false;
      size = RunTask(options_.task, item.path, context_);
      failed = size == 0 && context_.failed;
      claims_->Finish(place, size != 0);
      progress_.current.clear();
    }
    ++place;
    const std::vector<std::string>& logged = context_.log.lines();
    Settle(item.path,
           std::vector<std::string>(logged.begin() + static_cast<std::ptrdiff_t>(first_line), logged.end()), size,
           failed, FileSize(item.path));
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
    bool failed = false;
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

  // Starts `entry` on a worker, or settles it at once when an earlier input
  // has already written its output. False while that earlier one still runs.
  const auto start = [&](Entry& entry) {
    const std::string output = PathWithSuffix(entry.item.path, options_.task.output_suffix);
    if (const OutputClaims::Claim* earlier = claims_->Take(entry.place, entry.item.drop, entry.item.path, output); earlier != nullptr) {
      if (earlier->state == OutputClaims::State::kRunning) return false;
      ActivityLog refusal;
      Refuse(options_.task, entry.item.path,
             output + " was already written from " + earlier->input + " in this batch.", refusal);
      entry.lines = refusal.lines();
      entry.input_size = FileSize(entry.item.path);
      entry.stage = Stage::kDone;
      return true;
    }
    // The trim option is read here, on the calling thread, as the file starts.
    const bool trim = context_.trim && context_.trim();
    workers.Submit([this, &finished, place = entry.place, path = entry.item.path, trim](
                       runner::Runner& runner, std::counting_semaphore<>& slots) -> WorkerPool::Finish {
      // Each file has a context and a log buffer of its own; the calling
      // thread hands its lines on in drop order.
      ActivityLog log;
      PackContext context{log, runner, [trim] { return trim; }, context_.on_block, context_.check};
      context.verify = context_.verify;
      context.compressor_slots = &slots;
      std::int32_t size = 0;
      try {
        size = RunTask(options_.task, path, context);
      } catch (const std::exception& e) {
        log.TextOut(std::string("Unable to go on with ") + path + ": " + e.what());
        size = 0;
      }
      return [&finished, done = Finished{place, log.lines(), size, size == 0 && context.failed, FileSize(path)}] {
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
      // Nothing new starts; what runs ends as its compressor is stopped.
      queue_.clear();
      std::erase_if(order, [](const Entry& e) { return e.stage == Stage::kWaiting; });
    }
    for (Entry& entry : order) {
      if (running >= jobs) break;
      if (entry.stage == Stage::kWaiting) start(entry);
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
      for (const std::string& line : entry.lines) context_.log.TextOut(line);
      if (entry.is_file) {
        Settle(entry.item.path, std::move(entry.lines), entry.size, entry.failed, entry.input_size);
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
      --running;
      if (it == order.end()) continue;
      it->lines = std::move(done.lines);
      it->size = done.size;
      it->failed = done.failed;
      it->input_size = done.input_size;
      it->stage = Stage::kDone;
    }
    // A window pumps its events here; a drop made now only queues.
    if (!cancelled() && hooks.service_events) hooks.service_events();
  }
}

}  // namespace quillfold
