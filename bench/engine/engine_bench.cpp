// The packer's own costs, printed as tables:
//   1. process start and wait per compressor run, and the engine's cost per
//      ROM with a compressor that does nothing useful;
//   2. CPU used while a compressor sleeps, by ShellandWait with an event hook
//      and by quillfold-cli;
//   3. -j N speed-up on a batch of many ROMs with the real compressor.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <thread>

#include "cli/cli.h"
#include "engine/batch.h"
#include "runner/runner.h"
#include "tests/support/support.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace quillfold;
using namespace quillfold::testing;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Median wall time of `trials` calls of `work`.
template <typename Work>
double MedianSeconds(int trials, Work work) {
  std::vector<double> times;
  for (int i = 0; i < trials; ++i) {
    const auto start = Clock::now();
    work();
    times.push_back(Seconds(Clock::now() - start));
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

double CpuSeconds(int who) {
  rusage usage{};
  getrusage(who, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void LaunchCost(const ScratchDir& scratch) {
  const ScopedEnv mode("QF_TEST_APACK", "nothing");
  WriteFile(scratch / "src", {1});
  runner::Runner runner({.apack = TestApackPath()});
  const std::string command = runner::ApackCommandLine(scratch / "src", scratch / "dst");
  const double per_run = MedianSeconds(301, [&] { runner.ShellandWait(command, 0); });
  std::printf("| process start and wait, per run | %.3f ms |\n", per_run * 1e3);
}

void EngineCostPerRom(const ScratchDir& scratch) {
  std::printf("\n| ROM | compressor runs | with a no-op compressor | of which runs | packer's own |\n");
  std::printf("|---|---:|---:|---:|---:|\n");
  struct Case {
    const char* name;
    RomShape shape;
  };
  const Case cases[] = {
      {"32 KB PRG + 8 KB CHR", {.prg_count = 2, .chr_count = 1}},
      {"128 KB PRG + 128 KB CHR", {.prg_count = 8, .chr_count = 16}},
      {"256 KB PRG, bank by bank", {.prg_count = 16}},
  };
  const ScopedEnv mode("QF_TEST_APACK", "copy");
  runner::Runner runner({.temp_dir = scratch.path().string(), .apack = TestApackPath()});
  // Cost of one run of the same compressor on an empty block, to split the
  // total into runs and the packer's own work.
  WriteFile(scratch / "one", {1});
  const double per_run = MedianSeconds(301, [&] { runner.RunApack(scratch / "one", scratch / "one.ap"); });
  for (const Case& c : cases) {
    const std::string rom = scratch / "bench.nes";
    WriteFile(rom, MakeRom(c.shape));
    ActivityLog log;
    PackContext context{log, runner, {}, {}};
    const double total = MedianSeconds(21, [&] { PackFile(rom, scratch / "bench_k.nes", context); });
    const int runs = c.shape.prg_count == 16 ? 16 : (c.shape.chr_count > 0 ? 2 : 1);
    std::printf("| %s | %d | %.2f ms | %.2f ms | %.2f ms |\n", c.name, runs, total * 1e3, runs * per_run * 1e3,
                (total - runs * per_run) * 1e3);
  }
}

void WaitingCpu(const ScratchDir& scratch) {
  std::printf("\n| while a compressor sleeps 1 s | CPU | share of a core |\n|---|---:|---:|\n");
  const ScopedEnv mode("QF_TEST_APACK", "slow:1000");
  WriteFile(scratch / "src", {1});
  int hooks = 0;
  runner::Runner runner({.apack = TestApackPath(), .service_events = [&] { ++hooks; }});
  const double cpu_before = CpuSeconds(RUSAGE_SELF);
  const auto start = Clock::now();
  runner.ShellandWait(runner::ApackCommandLine(scratch / "src", scratch / "dst"), 0);
  const double wall = Seconds(Clock::now() - start);
  const double cpu = CpuSeconds(RUSAGE_SELF) - cpu_before;
  std::printf("| ShellandWait with an event hook (%d hook calls) | %.1f ms | %.2f %% |\n", hooks, cpu * 1e3,
              100 * cpu / wall);

  // quillfold-cli packing one ROM with that compressor: its own CPU time,
  // without the compressor's.
  const std::string rom = scratch / "sleepy.nes";
  WriteFile(rom, MakeRom({.prg_count = 1}));
  std::vector<std::string> words = {QF_CLI_PATH, "--apack", TestApackPath(), rom};
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  const auto cli_start = Clock::now();
  posix_spawn(&pid, argv[0], &quiet, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&quiet);
  int status = 0;
  rusage usage{};
  // The CLI's own usage; the compressor it ran sleeps and uses next to nothing.
  wait4(pid, &status, 0, &usage);
  const double cli_wall = Seconds(Clock::now() - cli_start);
  const double cli_cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  std::printf("| quillfold-cli, one ROM (wall %.2f s) | %.1f ms | %.2f %% |\n", cli_wall, cli_cpu * 1e3,
              100 * cli_cpu / cli_wall);
}

void JobScaling(const ScratchDir& scratch) {
  const fs::path shared = SharedDir();
  std::vector<std::string> paths;
  // A collection: every reference ROM that packs, several times over; or
  // synthetic ROMs when the reference data is not there.
  for (int copy = 0; copy < 6; ++copy) {
    if (!shared.empty()) {
      for (const auto& entry : fs::directory_iterator(shared / "roms")) {
        const Bytes rom = ReadFile(entry.path());
        if (rom[4] > 16 || (rom[4] == 16 && rom[5] > 0)) continue;
        const std::string path = scratch / (std::to_string(copy) + "-" + entry.path().filename().string());
        WriteFile(path, rom);
        paths.push_back(path);
      }
    } else {
      for (int i = 0; i < 8; ++i) {
        const std::string path = scratch / (std::to_string(copy) + "-" + std::to_string(i) + ".nes");
        WriteFile(path, MakeRom({.prg_count = 1 + i, .chr_count = i}));
        paths.push_back(path);
      }
    }
  }
  std::printf("\n| -j N (%zu ROMs, real apack, %u cores) | wall | speed-up |\n|---|---:|---:|\n", paths.size(),
              std::thread::hardware_concurrency());
  double base = 0;
  for (const int jobs : {1, 2, 4, 8}) {
    std::ostringstream sink;
    const auto start = Clock::now();
    cli::RunBatch({.jobs = jobs, .apack = QF_REAL_APACK_PATH, .paths = paths}, sink, nullptr);
    const double wall = Seconds(Clock::now() - start);
    if (jobs == 1) base = wall;
    std::printf("| %d | %.2f s | %.2fx |\n", jobs, wall, base / wall);
  }
}

}  // namespace

int main() {
  const ScratchDir scratch;
  std::printf("| measure | value |\n|---|---:|\n");
  LaunchCost(scratch);
  EngineCostPerRom(scratch);
  WaitingCpu(scratch);
  JobScaling(scratch);
  return 0;
}
