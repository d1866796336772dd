// Compressors side by side: the worker threads of a batch that packs several
// files at once, and the sixteen banks of a banked ROM compressed at once.
// Each runs with a runner (and so a work folder) of its own; they share a
// number of compressor slots; the calling thread waits, services the
// window's events and does all the logging.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include "engine/bytes.h"
#include "engine/outcome.h"
#include "runner/runner.h"

namespace quillfold {

// One compressor slot, held for as long as the object lives. Without slots
// every run may go at once.
class SlotHold {
 public:
  // Waits for a free slot, calling `keep_waiting` every `poll` meanwhile;
  // gives up (held() false) when it answers false.
  SlotHold(std::counting_semaphore<>* slots, std::chrono::milliseconds poll,
           const std::function<bool()>& keep_waiting);
  ~SlotHold();
  SlotHold(const SlotHold&) = delete;
  SlotHold& operator=(const SlotHold&) = delete;

  bool held() const { return held_; }

 private:
  std::counting_semaphore<>* slots_;
  bool held_ = true;
};

// Worker threads, each with a runner of its own made from the options given
// (without service_events: only the calling thread services events), and
// `count` compressor slots they share.
class WorkerPool {
 public:
  // What a job leaves to be done on the calling thread.
  using Finish = std::function<void()>;
  // Runs on a worker thread with that thread's runner and the pool's slots.
  using Job = std::function<Finish(runner::Runner& runner, std::counting_semaphore<>& slots)>;

  WorkerPool(int count, runner::RunnerOptions options);
  // Idle workers end; one busy with a job ends once it is done.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void Submit(Job job);

  // What the jobs finished since the last call left to do, waiting up to
  // `timeout` for one to finish.
  std::vector<Finish> Collect(std::chrono::milliseconds timeout);

 private:
  void Work();

  std::counting_semaphore<> slots_;
  runner::RunnerOptions runner_options_;
  std::mutex mutex_;
  std::condition_variable jobs_ready_;
  std::condition_variable done_ready_;
  std::deque<Job> jobs_;
  bool stopping_ = false;  // no job comes any more: idle workers end
  std::vector<Finish> done_;
  std::vector<std::jthread> threads_;  // last: joined before the rest goes
};

// Compresses every one of `blocks` at once, each on a thread of its own with a
// runner of its own made from `options` without service_events, each run
// holding one of `slots`. The calling thread waits, calling service_events
// every poll interval; the options' cancel flag, or the first block to fail,
// ends every compressor still running. The streams in order, or nullopt with
// `failure` set to the reason of the block that failed first (its text empty
// when it left none, or when cancelled).
std::optional<std::vector<Bytes>> CompressAtOnce(const std::vector<const Bytes*>& blocks,
                                                 const runner::RunnerOptions& options,
                                                 std::counting_semaphore<>* slots, Diagnostic* failure);

}  // namespace quillfold
