// The packer's own costs, printed as tables:
//   1. process start and wait per compressor run, and the engine's cost per
//      ROM with a compressor that does nothing useful;
//   2. CPU used while a compressor sleeps, by ShellandWait with an event hook
//      and by quillfold-cli;
//   3. -j N speed-up on a batch of many ROMs with the real compressor;
//   4. one 256 KB ROM packed bank by bank with the real compressor, its
//      sixteen banks one after another or at once on 1, 8 or every core;
//   5. a folder of 1,000 ROMs in nested folders, one pack per core against one
//      at a time: the speed-up, and whether the logs and outputs are the same;
//   6. many inputs that claim one output and are all refused (one file named
//      N times), one pack per core: the time per input stays flat as N grows.
// "banked" prints only table 4; "folder [N]" only table 5 with N ROMs (default
// 1000); "claims" only table 6.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <semaphore>
#include <sstream>
#include <string_view>
#include <thread>

#include "cli/cli.h"
#include "engine/batch.h"
#include "engine/unpack.h"
#include "engine/verify.h"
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
    PackContext context{runner, {}, {}};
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
    std::ostringstream summary;
    const auto start = Clock::now();
    cli::RunBatch({.jobs = jobs, .apack = QF_REAL_APACK_PATH, .paths = paths}, {sink, summary, 0}, nullptr);
    const double wall = Seconds(Clock::now() - start);
    if (jobs == 1) base = wall;
    std::printf("| %d | %.2f s | %.2fx |\n", jobs, wall, base / wall);
  }
}

// Packs one 256 KB ROM bank by bank with no slots, then with 1, 8 and one
// slot per core, and prints the wall times against the longest bank alone,
// which no number of slots can beat.
void BankedRomAtOnce(const ScratchDir& scratch, const std::string& name, const Bytes& rom) {
  const std::string in = scratch / "banked.nes";
  WriteFile(in, rom);
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());

  runner::Runner alone({.temp_dir = scratch.path().string(), .apack = QF_REAL_APACK_PATH});
  const std::optional<runner::WorkFiles> files = alone.work_files(nullptr);
  double longest = 0;
  for (int bank = 0; bank < 16 && files; ++bank) {
    WriteFile(files->prg_source, Slice(rom, 16 + static_cast<std::size_t>(bank) * 16384, 16384));
    longest = std::max(longest, MedianSeconds(3, [&] { alone.RunApack(files->prg_source, files->prg_packed); }));
  }

  std::printf("\n| one 256 KB ROM bank by bank (%s, real apack, %u cores) | wall | speed-up | same bytes |\n"
              "|---|---:|---:|---|\n",
              name.c_str(), cores);
  struct Row {
    std::string what;
    int slots;  // 0: no slots, one bank after another
  };
  const Row rows[] = {{"one after another (no slots)", 0},
                      {"slots = 1", 1},
                      {"slots = 8", 8},
                      {"slots = " + std::to_string(cores) + " (every core)", static_cast<int>(cores)}};
  double base = 0;
  Bytes first;
  for (const Row& row : rows) {
    runner::Runner runner({.temp_dir = scratch.path().string(), .apack = QF_REAL_APACK_PATH});
    PackContext context{runner, {}, {}};
    std::counting_semaphore<> slots(row.slots);
    if (row.slots > 0) context.compressor_slots = &slots;
    const std::string out = scratch / "banked_k.nes";
    const double wall = MedianSeconds(5, [&] { PackFile(in, out, context); });
    const Bytes packed = ReadFile(out);
    if (row.slots == 0) {
      base = wall;
      first = packed;
    }
    std::printf("| %s | %.3f s | %.2fx | %s |\n", row.what.c_str(), wall, base / wall,
                packed == first ? "yes" : "NO");
  }
  std::printf("| (bound: the longest bank alone) | %.3f s | %.2fx | |\n", longest, base / longest);

  // What the check before writing costs: depacking every bank and comparing.
  std::vector<PackedBlock> blocks;
  for (int bank = 0; bank < 16; ++bank) {
    blocks.push_back({BlockKind::kBank, bank, Slice(rom, 16 + static_cast<std::size_t>(bank) * 16384, 16384)});
  }
  std::string why;
  const double verify = MedianSeconds(21, [&] { why = VerifyPackedImage(first, blocks); });
  std::printf("\n| verifying that ROM before it is written | whole ROM | per bank |\n|---|---:|---:|\n"
              "| %s | %.3f ms | %.3f ms |\n",
              why.empty() ? "matches" : why.c_str(), verify * 1e3, verify * 1e3 / 16);
}

// Every 256 KB ROM without CHR of the reference data, or a generated one.
void BankedRoms(const ScratchDir& scratch) {
  int packed = 0;
  if (const fs::path shared = SharedDir(); !shared.empty()) {
    std::vector<fs::path> paths;
    for (const auto& entry : fs::directory_iterator(shared / "roms")) paths.push_back(entry.path());
    std::sort(paths.begin(), paths.end());
    for (const fs::path& path : paths) {
      const Bytes rom = ReadFile(path);
      if (rom.size() < 16 + 16 * 16384 || rom[4] != 16 || rom[5] != 0) continue;
      BankedRomAtOnce(scratch, path.filename().string(), rom);
      ++packed;
    }
  }
  if (packed == 0) BankedRomAtOnce(scratch, "generated", MakeRom({.prg_count = 16}));
}

// Every regular file under `root` with its bytes.
std::map<std::string, Bytes> FilesUnder(const fs::path& root) {
  std::map<std::string, Bytes> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) files[entry.path().string()] = ReadFile(entry.path());
  }
  return files;
}

void FolderScaling(const ScratchDir& scratch, int rom_count) {
  // The reference ROMs copied over and over into shelves and boxes; or
  // synthetic ROMs of several shapes when the reference data is not there.
  std::vector<std::pair<std::string, Bytes>> sources;
  if (const fs::path shared = SharedDir(); !shared.empty()) {
    for (const auto& entry : fs::directory_iterator(shared / "roms")) {
      sources.emplace_back(entry.path().filename().string(), ReadFile(entry.path()));
    }
    std::sort(sources.begin(), sources.end());
  } else {
    for (int i = 0; i < 12; ++i) {
      sources.emplace_back("synthetic-" + std::to_string(i) + ".nes",
                           MakeRom({.prg_count = 1 + i, .chr_count = i % 3 == 0 ? 0 : i}));
    }
  }
  const fs::path root = scratch.path() / "collection";
  for (int i = 0; i < rom_count; ++i) {
    const auto& [name, rom] = sources[static_cast<std::size_t>(i) % sources.size()];
    const fs::path folder =
        root / ("shelf-" + std::to_string(i % 7)) / ("box-" + std::to_string(i / 7 % 5)) / ("copy-" + std::to_string(i));
    fs::create_directories(folder);
    WriteFile(folder / name, rom);
  }

  const int cores = static_cast<int>(std::thread::hardware_concurrency());
  // The machine's load before each run says how many cores others were using.
  std::printf("\n| %d ROMs in nested folders (real apack, %d cores) | N | load before | wall | speed-up | goal | "
              "log and outputs as N = 1 |\n",
              rom_count, cores);
  std::printf("|---|---:|---:|---:|---:|---:|---|\n");
  std::string first_log;
  std::map<std::string, Bytes> first_files;
  double base = 0;
  for (const int jobs : {1, BatchDriver::DefaultJobs()}) {
    std::ostringstream log;
    std::ostringstream summary;
    double load[1] = {0};
    getloadavg(load, 1);
    const auto start = Clock::now();
    cli::RunBatch({.jobs = jobs, .apack = QF_REAL_APACK_PATH, .paths = {root.string()}}, {log, summary, 0}, nullptr);
    const double wall = Seconds(Clock::now() - start);
    std::map<std::string, Bytes> files = FilesUnder(root);
    const char* same = "(reference)";
    if (jobs == 1) {
      base = wall;
      first_log = log.str();
      first_files = std::move(files);
    } else {
      same = log.str() == first_log && files == first_files ? "identical" : "DIFFERENT";
    }
    std::printf("| %s | %d | %.1f | %.2f s | %.2fx | %.1fx | %s |\n",
                jobs == 1 ? "one at a time" : "one per core (default)", jobs, load[0], wall, base / wall, 0.8 * cores,
                same);
  }
}

void ClaimedOutputScaling(const ScratchDir& scratch) {
  const std::string rom = scratch / "not-a-rom.nes";
  WriteFile(rom, Bytes(100, 'x'));
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  std::printf("\n| one non-ROM named N times (each refused, one output), -j %u | wall | per input |\n"
              "|---|---:|---:|\n",
              cores);
  for (const int count : {1250, 2500, 5000, 10000}) {
    const std::vector<std::string> paths(static_cast<std::size_t>(count), rom);
    const double wall = MedianSeconds(3, [&] {
      ActivityLog log;
      runner::Runner runner({.temp_dir = scratch.path().string(), .apack = TestApackPath()});
      PackContext context{runner, {}, {}, {}};
      BatchDriver driver(log, context, {.enter_program_dir = false, .jobs = static_cast<int>(cores)});
      driver.Form_OLEDragDrop(paths);
    });
    std::printf("| %d | %.3f s | %.1f us |\n", count, wall, wall / count * 1e6);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const ScratchDir scratch;
  const std::string_view only = argc > 1 ? std::string_view(argv[1]) : std::string_view();
  if (only.empty()) {
    std::printf("| measure | value |\n|---|---:|\n");
    LaunchCost(scratch);
    EngineCostPerRom(scratch);
    WaitingCpu(scratch);
    JobScaling(scratch);
  }
  if (only.empty() || only == "banked") BankedRoms(scratch);
  if (only.empty() || only == "claims") ClaimedOutputScaling(scratch);
  if (only.empty() || only == "folder") FolderScaling(scratch, argc > 2 ? std::max(1, std::atoi(argv[2])) : 1000);
  return 0;
}
