#include "engine/batch.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <map>
#include <mutex>
#include <semaphore>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

namespace quillfold {
namespace {

namespace fs = std::filesystem;

std::string Utf8(const fs::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

char AsciiSwapCase(char c) {
  if (c >= 'A' && c <= 'Z') return static_cast<char>(c - 'A' + 'a');
  if (c >= 'a' && c <= 'z') return static_cast<char>(c - 'a' + 'A');
  return c;
}

std::string AsciiLowered(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), AsciiLower);
  return text;
}

bool EndsWithIgnoringCase(std::string_view text, std::string_view suffix) {
  if (text.size() < suffix.size()) return false;
  const std::string_view tail = text.substr(text.size() - suffix.size());
  return std::equal(tail.begin(), tail.end(), suffix.begin(),
                    [](char a, char b) { return AsciiLower(a) == AsciiLower(b); });
}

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

std::int32_t InStrRev2(std::string_view str, std::string_view lookfor) {
  if (lookfor.size() != 1) return 0;
  for (std::size_t i = str.size(); i > 0; --i) {
    if (str[i - 1] == lookfor[0]) return static_cast<std::int32_t>(i);
  }
  return 0;
}

std::string_view NativeSeparators() {
  return fs::path::preferred_separator == '\\' ? std::string_view("\\/") : std::string_view("/");
}

std::string OutputPath(const std::string& inFile, std::string_view separators) {
  return PathWithSuffix(inFile, "_k.nes", separators);
}

std::string PathWithSuffix(const std::string& inFile, std::string_view suffix, std::string_view separators) {
  // Only a dot in the file's own name starts its extension: cutting at a dot
  // in a folder's name would put the packed ROM in another folder.
  const std::size_t name_start = inFile.find_last_of(separators) + 1;  // npos + 1 == 0
  const std::int32_t k = InStrRev2(std::string_view(inFile).substr(name_start), ".");
  const std::string stem = k > 0 ? inFile.substr(0, name_start + static_cast<std::size_t>(k) - 1) : inFile;
  return stem + std::string(suffix);
}

std::string AbsolutePath(const std::string& path) {
  if (path.empty()) return path;
  std::error_code error;
  const fs::path absolute = fs::absolute(PathFromUtf8(path), error);
  if (error) return path;
  // "." parts name the folder they are in; dropping them changes no meaning.
  // A ".." part goes with the folder before it when that is a real folder:
  // after a symbolic link, or a name that is not there, ".." does not lead
  // where the text suggests, and it stays.
  fs::path cleaned;
  for (const fs::path& part : absolute) {
    if (part.empty() || part == ".") continue;
    if (part == ".." && cleaned.has_relative_path() && cleaned.filename() != "..") {
      std::error_code unknown;
      if (fs::symlink_status(cleaned, unknown).type() == fs::file_type::directory) {
        cleaned = cleaned.parent_path();
        continue;
      }
    } else if (part == ".." && cleaned == cleaned.root_path()) {
      continue;  // "/.." is "/"
    }
    cleaned /= part;
  }
  return Utf8(cleaned);
}

bool IsRomToPack(std::string_view name) {
  return EndsWithIgnoringCase(name, ".nes") && !EndsWithIgnoringCase(name, "_k.nes") &&
         !EndsWithIgnoringCase(name, "_u.nes");
}

bool IsPackedRomName(std::string_view name) { return EndsWithIgnoringCase(name, "_k.nes"); }

FolderContents FilesInFolder(const std::string& folder, bool (*takes)(std::string_view name)) {
  FolderContents contents;
  // Folders already listed, by their real path: a link to one of them (or to
  // a folder above) is not listed again.
  std::set<std::string> visited;
  struct Level {
    std::vector<fs::directory_entry> entries;
    std::size_t next = 0;
  };
  std::vector<Level> open;
  std::vector<fs::path> ancestors;  // the folders being listed, outermost first
  const auto enter = [&](const fs::path& dir) {
    std::error_code error;
    const fs::path real = fs::canonical(dir, error);
    if (error) {
      contents.problems.push_back("Unable to read the folder " + Utf8(dir) + ": " + error.message());
      return;
    }
    if (!visited.insert(Utf8(real)).second) return;
    // Where real paths do not show links through (some file systems keep
    // their links apart), a loop is still a way back to a folder being listed.
    for (const fs::path& ancestor : ancestors) {
      if (fs::equivalent(ancestor, dir, error)) return;
    }
    Level level;
    for (fs::directory_iterator it(dir, error); !error && it != fs::directory_iterator(); it.increment(error)) {
      level.entries.push_back(*it);
    }
    if (error) {
      contents.problems.push_back("Unable to read the folder " + Utf8(dir) + ": " + error.message());
      return;
    }
    std::sort(level.entries.begin(), level.entries.end(), [](const fs::directory_entry& a, const fs::directory_entry& b) {
      return a.path().filename().u8string() < b.path().filename().u8string();
    });
    open.push_back(std::move(level));
    ancestors.push_back(dir);
  };

  enter(PathFromUtf8(folder));
  while (!open.empty()) {
    Level& level = open.back();
    if (level.next == level.entries.size()) {
      open.pop_back();
      ancestors.pop_back();
      continue;
    }
    // A copy: entering a subfolder grows `open` and moves `level`.
    const fs::directory_entry entry = level.entries[level.next++];
    std::error_code error;
    const fs::file_status status = entry.status(error);  // through symbolic links
    if (fs::is_directory(status)) {
      enter(entry.path());
    } else if (fs::is_regular_file(status) && takes(Utf8(entry.path().filename()))) {
      contents.files.push_back(Utf8(entry.path()));
    }
  }
  return contents;
}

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

// The outputs of one batch, each held by the input that is to write it. An
// input whose output is held by an earlier one waits for it: once that one
// has written the file, the later one is refused; if it failed, the later one
// takes the output over. Two outputs are the same file when their text is the
// same after the folder is resolved (links, "..", spellings of one folder),
// with the name's case ignored in a folder whose file system ignores it.
class BatchDriver::Claims {
 public:
  enum class State { kRunning, kWritten, kFailed };
  struct Claim {
    std::size_t holder;  // the input's place in the batch
    std::string input;
    State state;
  };

  // Whose claim stands in the way of `input` (at `place` in the batch) writing
  // `output`. nullptr when there is none: `input` then holds the output.
  const Claim* Take(std::size_t place, const std::string& input, const std::string& output) {
    const std::string key = KeyOf(input, output);
    auto [it, fresh] = claims_.try_emplace(key, Claim{place, input, State::kRunning});
    if (fresh) return nullptr;
    if (it->second.state == State::kFailed) {
      it->second = Claim{place, input, State::kRunning};
      return nullptr;
    }
    return &it->second;
  }

  // Records whether the input at `place` wrote its output.
  void Finish(std::size_t place, bool written) {
    for (auto& [key, claim] : claims_) {
      if (claim.holder == place && claim.state == State::kRunning) {
        claim.state = written ? State::kWritten : State::kFailed;
        return;
      }
    }
  }

 private:
  std::string KeyOf(const std::string& input, const std::string& output) {
    const fs::path out = PathFromUtf8(output);
    std::error_code error;
    // An existing output that is a link is written through; its target counts.
    fs::path target = fs::exists(fs::symlink_status(out, error)) ? fs::weakly_canonical(out, error) : fs::path();
    if (target.empty() || error) {
      error.clear();
      const fs::path folder = fs::canonical(out.parent_path(), error);
      target = error ? out : folder / out.filename();
    }
    const fs::path folder = target.parent_path();
    const std::size_t id = FolderId(folder);
    std::string name = Utf8(target.filename());
    if (FoldsCase(id, fs::exists(target, error) ? target : PathFromUtf8(input))) name = AsciiLowered(name);
    return std::to_string(id) + '/' + name;
  }

  // One number for each folder, whatever path leads to it.
  std::size_t FolderId(const fs::path& folder) {
    const std::string text = Utf8(folder);
    if (const auto it = ids_.find(text); it != ids_.end()) return it->second;
    std::size_t id = folders_.size();
    for (std::size_t i = 0; i < folders_.size(); ++i) {
      std::error_code error;
      if (fs::equivalent(folders_[i], folder, error)) {
        id = i;
        break;
      }
    }
    if (id == folders_.size()) folders_.push_back(folder);
    ids_.emplace(text, id);
    return id;
  }

  // Whether the folder `id` ignores case, told by `sample`, a file in it:
  // does its name in the other case lead to the same file?
  bool FoldsCase(std::size_t id, const fs::path& sample) {
    if (const auto it = folds_.find(id); it != folds_.end()) return it->second;
    const std::string name = Utf8(sample.filename());
    std::string swapped = name;
    std::transform(swapped.begin(), swapped.end(), swapped.begin(), AsciiSwapCase);
    std::error_code error;
    if (swapped == name || !fs::exists(sample, error)) return false;  // cannot tell yet
    const bool folds = fs::equivalent(sample, sample.parent_path() / PathFromUtf8(swapped), error) && !error;
    folds_.emplace(id, folds);
    return folds;
  }

  std::map<std::string, Claim> claims_;
  std::map<std::string, std::size_t> ids_;
  std::vector<fs::path> folders_;
  std::map<std::size_t, bool> folds_;
};

// The worker threads of a batch that runs several packs at once. Each thread
// has its own runner (so its own work folder), and each file its own context
// and log buffer; the calling thread collects what they did.
class BatchDriver::Workers {
 public:
  struct Job {
    std::size_t place;
    std::string path;
    bool trim;
  };
  struct Done {
    std::size_t place;
    std::vector<std::string> lines;
    std::int32_t size;
    std::int64_t input_size;
  };

  Workers(int count, const PackContext& base, const FileTask& task)
      : base_(base), task_(task), slots_(count), runner_options_(base.runner.options()) {
    // Only the calling thread services events.
    runner_options_.service_events = nullptr;
    // The workers' folders and compressor are named once, absolutely, so a
    // later drop that enters the program's folder cannot move them.
    if (runner_options_.temp_dir.empty()) runner_options_.temp_dir = runner::sTempDirectory();
    runner_options_.temp_dir = AbsolutePath(runner_options_.temp_dir);
    runner_options_.apack = AbsolutePath(runner_options_.apack);
    threads_.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) threads_.emplace_back([this] { Work(); });
  }

  ~Workers() {
    {
      const std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    jobs_ready_.notify_all();
  }

  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  void Submit(Job job) {
    {
      const std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(job));
    }
    jobs_ready_.notify_one();
  }

  // What has finished, waiting up to `timeout` for something to.
  std::vector<Done> Collect(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    done_ready_.wait_for(lock, timeout, [this] { return !done_.empty(); });
    return std::exchange(done_, {});
  }

 private:
  void Work() {
    runner::Runner runner(runner_options_);
    for (;;) {
      Job job;
      {
        std::unique_lock lock(mutex_);
        // The wait wakes now and then on its own: a wake-up lost by the
        // platform's condition variable (seen under Wine) costs a moment,
        // not the batch.
        while (jobs_.empty() && !stopping_) jobs_ready_.wait_for(lock, kRecheck);
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      ActivityLog log;
      PackContext context{log, runner, [trim = job.trim] { return trim; }, base_.on_block, base_.check};
      context.compressor_slots = &slots_;
      std::int32_t size = 0;
      try {
        size = RunTask(task_, job.path, context);
      } catch (const std::exception& e) {
        log.TextOut(std::string("Unable to go on with ") + job.path + ": " + e.what());
        size = 0;
      }
      Done done{job.place, log.lines(), size, size != 0 ? FileSize(job.path) : 0};
      {
        const std::lock_guard lock(mutex_);
        done_.push_back(std::move(done));
      }
      done_ready_.notify_all();
    }
  }

  const PackContext& base_;
  const FileTask& task_;
  std::counting_semaphore<> slots_;
  runner::RunnerOptions runner_options_;
  std::mutex mutex_;
  static constexpr std::chrono::milliseconds kRecheck{50};
  std::condition_variable jobs_ready_;
  std::condition_variable done_ready_;
  std::deque<Job> jobs_;
  bool stopping_ = false;  // no job comes any more: idle workers end
  std::vector<Done> done_;
  std::vector<std::jthread> threads_;  // last: joined before the rest goes
};

BatchDriver::BatchDriver(PackContext& context, Options options)
    : context_(context), options_(std::move(options)), claims_(std::make_unique<Claims>()) {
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

void BatchDriver::Enqueue(const std::vector<std::string>& files) {
  for (const std::string& file : files) {
    std::error_code error;
    if (!file.empty() && fs::is_directory(PathFromUtf8(file), error)) {
      FolderContents contents = FilesInFolder(file, options_.task.in_folder);
      if (contents.files.empty()) contents.problems.push_back("Folder " + file + " holds no ROM.");
      if (!contents.problems.empty()) queue_.push_back({.path = {}, .notes = std::move(contents.problems)});
      for (std::string& rom : contents.files) queue_.push_back({.path = std::move(rom), .notes = {}});
      progress_.total += contents.files.size();
    } else {
      queue_.push_back({.path = file, .notes = {}});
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
      *driver.claims_ = Claims();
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
    std::int32_t size = 0;
    if (const Claims::Claim* earlier = claims_->Take(place, item.path, output); earlier != nullptr) {
      Refuse(options_.task, item.path, output + " was already written from " + earlier->input + " in this batch.",
             context_.log);
    } else {
      progress_.current = item.path;
      Report();
      size = RunTask(options_.task, item.path, context_);
      claims_->Finish(place, size != 0);
      progress_.current.clear();
    }
    ++place;
    ++progress_.done;
    if (size != 0) {
      ++progress_.packed;
      progress_.raw_bytes += FileSize(item.path);
      progress_.packed_bytes += size;
    } else {
      ++progress_.refused;
    }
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
    std::int64_t input_size = 0;
    bool is_file = true;
  };
  std::deque<Entry> order;
  std::size_t next_place = 0;
  std::size_t running = 0;
  const std::size_t jobs = static_cast<std::size_t>(options_.jobs);
  const runner::RunnerOptions& hooks = context_.runner.options();
  const std::chrono::milliseconds poll = std::max(hooks.poll_interval, std::chrono::milliseconds(1));
  Workers workers(options_.jobs, context_, options_.task);

  // Starts `entry` on a worker, or settles it at once when an earlier input
  // has already written its output. False while that earlier one still runs.
  const auto start = [&](Entry& entry) {
    const std::string output = PathWithSuffix(entry.item.path, options_.task.output_suffix);
    if (const Claims::Claim* earlier = claims_->Take(entry.place, entry.item.path, output); earlier != nullptr) {
      if (earlier->state == Claims::State::kRunning) return false;
      ActivityLog refusal;
      Refuse(options_.task, entry.item.path,
             output + " was already written from " + earlier->input + " in this batch.", refusal);
      entry.lines = refusal.lines();
      entry.stage = Stage::kDone;
      return true;
    }
    // The trim option is read here, on the calling thread, as the file starts.
    const bool trim = context_.trim && context_.trim();
    workers.Submit({entry.place, entry.item.path, trim});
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
      const Entry& entry = order.front();
      for (const std::string& line : entry.lines) context_.log.TextOut(line);
      if (entry.is_file) {
        ++progress_.done;
        if (entry.size != 0) {
          ++progress_.packed;
          progress_.raw_bytes += entry.input_size;
          progress_.packed_bytes += entry.size;
        } else {
          ++progress_.refused;
        }
        if (running == 0) progress_.current.clear();
        Report();
      }
      order.pop_front();
    }
    if (order.empty() && queue_.empty()) break;

    for (Workers::Done& done : workers.Collect(poll)) {
      const auto it = std::find_if(order.begin(), order.end(), [&](const Entry& e) { return e.place == done.place; });
      claims_->Finish(done.place, done.size != 0);
      --running;
      if (it == order.end()) continue;
      it->lines = std::move(done.lines);
      it->size = done.size;
      it->input_size = done.input_size;
      it->stage = Stage::kDone;
    }
    // A window pumps its events here; a drop made now only queues.
    if (!cancelled() && hooks.service_events) hooks.service_events();
  }
}

}  // namespace quillfold
