#include "engine/workers.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include "engine/compressor.h"
#include "engine/paths.h"

namespace quillfold {
namespace {

// The wait for a job wakes now and then on its own: a wake-up lost by the
// platform's condition variable (seen under Wine) costs a moment, not the batch.
constexpr std::chrono::milliseconds kRecheck{50};

}  // namespace

SlotHold::SlotHold(std::counting_semaphore<>* slots, std::chrono::milliseconds poll,
                   const std::function<bool()>& keep_waiting)
    : slots_(slots) {
  if (slots_ == nullptr) return;
  while (!slots_->try_acquire_for(poll)) {
    if (!keep_waiting()) {
      slots_ = nullptr;
      held_ = false;
      return;
    }
  }
}

SlotHold::~SlotHold() {
  if (slots_ != nullptr) slots_->release();
}

WorkerPool::WorkerPool(int count, runner::RunnerOptions options)
    : slots_(count), runner_options_(std::move(options)) {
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

WorkerPool::~WorkerPool() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  jobs_ready_.notify_all();
}

void WorkerPool::Submit(Job job) {
  {
    const std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  jobs_ready_.notify_one();
}

std::vector<WorkerPool::Finish> WorkerPool::Collect(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  done_ready_.wait_for(lock, timeout, [this] { return !done_.empty(); });
  return std::exchange(done_, {});
}

void WorkerPool::Work() {
  runner::Runner runner(runner_options_);
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      while (jobs_.empty() && !stopping_) jobs_ready_.wait_for(lock, kRecheck);
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    Finish finish = job(runner, slots_);
    {
      const std::lock_guard lock(mutex_);
      done_.push_back(std::move(finish));
    }
    done_ready_.notify_all();
  }
}

std::optional<std::vector<Bytes>> CompressAtOnce(const std::vector<const Bytes*>& blocks,
                                                 const runner::RunnerOptions& options,
                                                 std::counting_semaphore<>* slots, Diagnostic* failure) {
  // Set when the pack is cancelled or a block fails: ends every compressor
  // still running and every wait for a slot.
  std::atomic<bool> stop{false};
  // Each block's runner, and so its private work folder, is its own. Only this
  // thread services the window's events.
  runner::RunnerOptions block_options = options;
  block_options.service_events = nullptr;
  block_options.cancel = &stop;

  std::mutex mutex;
  std::condition_variable changed;
  std::size_t finished = 0;
  std::vector<std::optional<Bytes>> streams(blocks.size());
  Diagnostic first_failure;  // the reason of the block that failed first, if it has one

  // Each block's thread holds a compressor slot from before it starts to its
  // end: a pack never has more threads than there are slots, whatever the
  // number of banks. Without the batch's slots, one for each core.
  std::optional<std::counting_semaphore<>> own_slots;
  if (slots == nullptr) {
    slots = &own_slots.emplace(static_cast<std::ptrdiff_t>(std::max(1u, std::thread::hardware_concurrency())));
  }
  const auto compress = [&](std::size_t index) {
    std::optional<Bytes> stream;
    Diagnostic why;
    if (!stop.load()) {
      runner::Runner runner(block_options);
      if (const std::optional<runner::WorkFiles> files = runner.work_files(&why.text)) {
        stream = CompressBlock(runner, *blocks[index], files->prg_source, files->prg_packed, &why);
      } else {
        why.code = "work-files";
      }
    }  // the work folder is removed before the slot is given back
    slots->release();
    const std::lock_guard lock(mutex);
    if (!stream && !stop.exchange(true)) first_failure = why;
    streams[index] = std::move(stream);
    ++finished;
    changed.notify_all();
  };
  // Services the window's events and passes a cancel on.
  const auto tend = [&] {
    if (options.service_events) options.service_events();
    if (options.cancel != nullptr && options.cancel->load()) stop.store(true);
  };

  {
    std::vector<std::jthread> threads;
    threads.reserve(blocks.size());
    for (std::size_t index = 0; index < blocks.size() && !stop.load(); ++index) {
      bool held = false;
      while (!(held = slots->try_acquire_for(options.poll_interval))) {
        tend();
        if (stop.load()) break;
      }
      if (!held) break;
      if (stop.load()) {
        slots->release();  // taken just as the stop came: given back unused
        break;
      }
      threads.emplace_back(compress, index);
    }
    std::unique_lock lock(mutex);
    while (finished < threads.size()) {
      changed.wait_for(lock, options.poll_interval);
      lock.unlock();
      tend();
      lock.lock();
    }
  }  // every block's thread has ended here

  *failure = first_failure;
  std::vector<Bytes> all;
  for (std::optional<Bytes>& stream : streams) {
    if (!stream) return std::nullopt;
    all.push_back(std::move(*stream));
  }
  return all;
}

}  // namespace quillfold
