// A folder of single-ROM zip archives against the same ROMs as plain files,
// packed by quillfold-cli side by side in one run: the wall time per ROM of
// each, with the test compressor (the packer's own costs, where reading the
// archives shows most) and with the real one. Then what reading alone costs
// per ROM on one thread, from the files and from the archives (directory,
// local header, inflate, CRC): the part of the difference that is the
// archives' own, which a loaded machine's noise cannot hide. Prints tables.
//   zip_bench [N]   N ROMs (default 1000)
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/cpu_name.h"
#include "engine/bytes.h"
#include "engine/zip_roms.h"
#include "tests/support/support.h"
#include "tests/support/zip_writer.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace quillfold::testing;
using Clock = std::chrono::steady_clock;

using quillfold::bench::CpuName;

// Runs quillfold-cli with `args`, its log to /dev/null; the wall time, or a
// negative number when it did not exit 0.
double RunCli(const std::vector<std::string>& args) {
  std::vector<std::string> words = {QF_CLI_PATH};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&quiet, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  const auto start = Clock::now();
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv[0], &quiet, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&quiet);
  if (spawned != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? seconds : -1;
}

std::size_t CountPacked(const fs::path& dir) {
  std::size_t count = 0;
  for (const auto& entry : fs::directory_iterator(dir)) count += entry.path().filename().string().ends_with("_k.nes");
  return count;
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 1000;
  if (count <= 0) {
    std::fprintf(stderr, "usage: zip_bench [N]\n");
    return 2;
  }
  const ScratchDir scratch;
  const fs::path plain = scratch.path() / "plain";
  const fs::path zipped = scratch.path() / "zipped";
  fs::create_directories(plain);
  fs::create_directories(zipped);
  const RomShape shapes[] = {{.prg_count = 2, .chr_count = 1}, {.prg_count = 1, .chr_count = 2}, {.prg_count = 1}};
  for (int i = 0; i < count; ++i) {
    RomShape shape = shapes[i % 3];
    shape.tail[6] = static_cast<std::uint8_t>(i);  // every ROM its own
    Bytes rom = MakeRom(shape);
    rom[rom.size() - 1] = static_cast<std::uint8_t>(i >> 8);
    const std::string name = "rom" + std::to_string(i);
    WriteFile(plain / (name + ".nes"), rom);
    WriteFile(zipped / (name + ".zip"), MakeZip({{name + ".nes", rom}}));
  }

  std::printf("zip_bench: %d ROMs, one pack per core, on %s\n\n", count, CpuName().c_str());
  std::printf("| compressor | rounds | plain .nes files, ms/ROM median (best) | single-ROM .zip files, ms/ROM median (best) "
              "| zip / plain, median of the rounds |\n|---|---:|---:|---:|---:|\n");
  struct Compressor {
    const char* name;
    std::string apack;
    const char* mode;  // QF_TEST_APACK
    int rounds;
  };
  const Compressor compressors[] = {
      {"test compressor (copy)", TestApackPath(), "copy", 9},
      {"real apack", QF_REAL_APACK_PATH, "", 9},
  };
  int status = 0;
  for (const Compressor& c : compressors) {
    const ScopedEnv mode("QF_TEST_APACK", c.mode);
    std::vector<double> plain_times, zip_times, ratios;
    for (int round = 0; round < c.rounds; ++round) {
      // Alternating which goes first, so neither always meets a warm cache.
      double seconds[2] = {0, 0};  // plain, zipped
      for (const bool zip_first : {round % 2 == 1, round % 2 == 0}) {
        const fs::path& dir = zip_first ? zipped : plain;
        seconds[zip_first ? 1 : 0] = RunCli({"--apack", c.apack, dir.string()});
        if (seconds[zip_first ? 1 : 0] < 0) {
          std::fprintf(stderr, "zip_bench: quillfold-cli failed on %s\n", dir.c_str());
          return 1;
        }
      }
      plain_times.push_back(seconds[0]);
      zip_times.push_back(seconds[1]);
      ratios.push_back(seconds[1] / seconds[0]);
    }
    if (CountPacked(plain) != static_cast<std::size_t>(count) || CountPacked(zipped) != static_cast<std::size_t>(count)) {
      std::fprintf(stderr, "zip_bench: not every ROM was packed\n");
      status = 1;
    }
    for (int i = 0; i < count; i += std::max(1, count / 20)) {
      const std::string name = "rom" + std::to_string(i) + "_k.nes";
      if (ReadFile(plain / name) != ReadFile(zipped / name)) {
        std::fprintf(stderr, "zip_bench: %s differs between the two folders\n", name.c_str());
        status = 1;
      }
    }
    const auto median = [](std::vector<double> v) {
      std::sort(v.begin(), v.end());
      return v[v.size() / 2];
    };
    const auto least = [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); };
    std::printf("| %s | %d | %.3f (%.3f) | %.3f (%.3f) | %.3f |\n", c.name, c.rounds, median(plain_times) / count * 1e3,
                least(plain_times) / count * 1e3, median(zip_times) / count * 1e3, least(zip_times) / count * 1e3,
                median(ratios));
  }

  // Reading alone, on this thread.
  const auto median_of = [](int trials, auto work) {
    std::vector<double> times;
    for (int i = 0; i < trials; ++i) {
      const auto start = Clock::now();
      work();
      times.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
  };
  std::size_t bytes_read = 0;
  const double from_files = median_of(9, [&] {
    for (int i = 0; i < count; ++i) {
      bytes_read += quillfold::ReadWholeFile((plain / ("rom" + std::to_string(i) + ".nes")).string())->size();
    }
  });
  const double from_zips = median_of(9, [&] {
    for (int i = 0; i < count; ++i) {
      const quillfold::ZipContents contents = quillfold::RomsInZip((zipped / ("rom" + std::to_string(i) + ".zip")).string());
      const quillfold::ZipRom& rom = contents.roms.at(0);
      bytes_read += rom.zip->Extract(rom.zip->entries()[rom.entry], quillfold::kLargestRomEntry, nullptr)->size();
    }
  });
  std::printf("\n| reading %d ROMs on one thread, median of 9 | from .nes files | from single-ROM .zip files |"
              " the archives' own cost |\n|---|---:|---:|---:|\n",
              count);
  std::printf("| per ROM | %.1f us | %.1f us | %.1f us |\n", from_files / count * 1e6, from_zips / count * 1e6,
              (from_zips - from_files) / count * 1e6);
  if (bytes_read == 0) status = 1;
  return status;
}
