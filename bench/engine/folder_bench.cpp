// The cost of a batch before and around the packs: a folder's walk, the
// claims on the outputs and the bookkeeping of each file, with a task that
// packs nothing. One table: N ROMs all in one folder against N folders of one
// ROM each, side by side, for growing N. The goal: N folders within twice
// the time of N files in one folder.
//   folder_bench [N...]   (default 2000 5000 20000)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/cpu_name.h"
#include "engine/batch.h"
#include "engine/log.h"
#include "runner/runner.h"
#include "tests/support/support.h"

namespace {

namespace fs = std::filesystem;
using namespace quillfold;
using Clock = std::chrono::steady_clock;

using quillfold::bench::CpuName;

// A tiny file with a ROM's name: the walk and the claims never open it.
void Touch(const fs::path& path) { std::ofstream(path) << 'x'; }

// Seconds a batch over `folder` takes with a task that packs nothing.
double BatchSeconds(const fs::path& folder, std::size_t expected) {
  ActivityLog log;
  runner::Runner runner;
  PackContext context{runner, {}, {}};
  FileTask task;
  std::size_t seen = 0;
  task.run = [&seen](const BatchItem& item, PackContext&) {
    ++seen;
    return Outcome{.input = item.path, .output = item.output};
  };
  BatchDriver driver(log, context, {.enter_program_dir = false, .jobs = 1, .task = task});
  const auto start = Clock::now();
  driver.Form_OLEDragDrop({folder.string()});
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (seen != expected) {
    std::fprintf(stderr, "folder_bench: %zu files seen, %zu expected\n", seen, expected);
    std::exit(1);
  }
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::size_t> counts;
  for (int i = 1; i < argc; ++i) counts.push_back(static_cast<std::size_t>(std::strtoull(argv[i], nullptr, 10)));
  if (counts.empty()) counts = {2000, 5000, 20000};
  const testing::ScratchDir scratch;
  std::printf("Batch bookkeeping without packs (walk, output claims, results), median of 3 runs each, on %s\n",
              CpuName().c_str());
  std::printf("| ROMs | all in one folder (s) | one folder each (s) | folders / one folder |\n");
  std::printf("|---:|---:|---:|---:|\n");
  for (const std::size_t count : counts) {
    const fs::path flat = scratch.path() / ("flat-" + std::to_string(count));
    const fs::path nested = scratch.path() / ("nested-" + std::to_string(count));
    fs::create_directories(flat);
    for (std::size_t i = 0; i < count; ++i) {
      const std::string name = "game" + std::to_string(i);
      Touch(flat / (name + ".nes"));
      fs::create_directories(nested / name);
      Touch(nested / name / (name + ".nes"));
    }
    // The median of three runs of each, taken in turns.
    std::vector<double> one_folder_runs;
    std::vector<double> folders_runs;
    for (int run = 0; run < 3; ++run) {
      one_folder_runs.push_back(BatchSeconds(flat, count));
      folders_runs.push_back(BatchSeconds(nested, count));
    }
    std::sort(one_folder_runs.begin(), one_folder_runs.end());
    std::sort(folders_runs.begin(), folders_runs.end());
    const double one_folder = one_folder_runs[1];
    const double folders = folders_runs[1];
    std::printf("| %zu | %.3f | %.3f | %.2f |\n", count, one_folder, folders, folders / one_folder);
    std::fflush(stdout);
    fs::remove_all(flat);
    fs::remove_all(nested);
  }
  return 0;
}
