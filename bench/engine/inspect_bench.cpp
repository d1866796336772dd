// A memory card of packed ROMs checked and listed: InspectPackedRoms in
// process with one job, eight and one per core, and quillfold-cli --test and
// --list as a program, side by side in one run. The goal: a card of 1,000
// packed ROMs tested in well under a second.
//   inspect_bench [N]   (default 1000 ROMs)
// The card holds a mix of the shapes people pack: small NROM games (32 KB
// PRG, 8 KB CHR), MMC1/MMC3 games (128 KB PRG and 128 KB CHR, 256 KB PRG
// trimmed), CHR-RAM games (128 KB PRG) and 256 KB PRG packed bank by bank.
// Their data is made to pack about as real ROMs do (to some 40%), and each shape
// is packed once by the real compressor and copied under many names.
#include <sys/wait.h>
#include <spawn.h>
#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/cpu_name.h"
#include "apack/apack.h"
#include "engine/inspect.h"
#include "engine/packed_header.h"
#include "tests/support/support.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace quillfold;
using quillfold::testing::Bytes;
using Clock = std::chrono::steady_clock;

using quillfold::bench::CpuName;

// `size` bytes that pack to about half: runs of a few "instructions" drawn
// from a small set, now and then a copy of something seen before.
Bytes RomLikeData(std::size_t size, std::uint32_t seed) {
  std::mt19937 random(seed);
  const auto below = [&random](std::size_t n) { return static_cast<std::size_t>(random() % n); };
  Bytes data;
  data.reserve(size);
  while (data.size() < size) {
    const std::size_t pick = below(10);
    if (pick < 2 && data.size() > 64) {
      const std::size_t length = 4 + below(24);
      const std::size_t from = below(data.size() - length / 2);
      for (std::size_t i = 0; i < length && data.size() < size; ++i) data.push_back(data[from + i]);
    } else {
      data.push_back(static_cast<std::uint8_t>(below(pick < 8 ? 128 : 256)));
    }
  }
  return data;
}

// One shape of the card, packed.
struct Shape {
  const char* name;
  int share;  // of every 10 ROMs
  Bytes packed;
};

std::vector<Shape> PackedShapes() {
  const auto ap32 = [](int prg_banks, int chr_units, std::uint32_t seed) {
    const Bytes prg = apack::Compress(RomLikeData(static_cast<std::size_t>(prg_banks) * 16384, seed));
    const Bytes chr = chr_units > 0 ? apack::Compress(RomLikeData(static_cast<std::size_t>(chr_units) * 8192, seed + 1))
                                    : Bytes();
    return testing::PackedAp32(prg_banks, chr_units, prg, chr);
  };
  std::vector<Bytes> banks;
  for (std::uint32_t bank = 0; bank < 16; ++bank) banks.push_back(apack::Compress(RomLikeData(16384, 100 + bank)));
  return {
      {"AP32 32K+8K", 3, ap32(2, 1, 1)},
      {"AP32 128K+128K", 3, ap32(8, 16, 3)},
      {"AP32 128K", 1, ap32(8, 0, 5)},
      {"AP32 208K trimmed+128K", 1, ap32(13, 16, 7)},
      {"APRG 256K", 2, testing::PackedAprg(16, banks)},
  };
}

// Seconds `work` takes, best of `trials`.
template <typename Work>
double BestSeconds(int trials, Work work) {
  double best = 1e9;
  for (int i = 0; i < trials; ++i) {
    const auto start = Clock::now();
    work();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
  }
  return best;
}

int RunProgram(std::vector<std::string> words) {
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) return -1;
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t roms = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1000;
  const testing::ScratchDir scratch;
  const std::vector<Shape> shapes = PackedShapes();
  std::vector<std::size_t> cycle;
  for (std::size_t s = 0; s < shapes.size(); ++s) cycle.insert(cycle.end(), static_cast<std::size_t>(shapes[s].share), s);
  std::uint64_t packed_bytes = 0;
  std::uint64_t depacked_bytes = 0;
  for (std::size_t i = 0; i < roms; ++i) {
    // Folders of 100, as a card's are often sorted by letter.
    const Shape& shape = shapes[cycle[i % cycle.size()]];
    const fs::path folder = scratch.path() / ("set" + std::to_string(i / 100));
    fs::create_directories(folder);
    testing::WriteFile(folder / ("game" + std::to_string(i) + "_k.nes"), shape.packed);
    packed_bytes += shape.packed.size();
    const HeaderReading reading = ReadPackedHeader(shape.packed, shape.packed.size());
    depacked_bytes += reading.header->prg_size + reading.header->chr_size;
  }
  const std::string card = scratch.path().string();
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());

  std::printf("CPU: %s, %u cores. A card of %zu packed ROMs in %zu folders: %.1f MB packed, %.1f MB depacked.\n",
              CpuName().c_str(), cores, roms, (roms + 99) / 100, static_cast<double>(packed_bytes) / 1e6,
              static_cast<double>(depacked_bytes) / 1e6);
  std::printf("Files in the page cache (each run after a first that reads them); best of 5 runs.\n\n");
  std::printf("| what | jobs | wall s | ROMs/s | depacked MB/s |\n|---|---:|---:|---:|---:|\n");
  for (const bool decode : {true, false}) {
    for (const int jobs : {1, 8, 0}) {
      InspectTally tally;
      const double seconds = BestSeconds(5, [&] { tally = InspectPackedRoms({card}, {.decode = decode, .jobs = jobs}, {}); });
      if (tally.good != roms) std::printf("(only %zu of %zu good)\n", tally.good, roms);
      std::printf("| InspectPackedRoms, %s | %s | %.3f | %.0f | %s |\n", decode ? "test" : "list",
                  jobs == 0 ? (std::to_string(cores) + " (one per core)").c_str() : std::to_string(jobs).c_str(),
                  seconds, static_cast<double>(roms) / seconds,
                  decode ? std::to_string(static_cast<int>(static_cast<double>(depacked_bytes) / 1e6 / seconds)).c_str() : "-");
    }
  }
  for (const char* mode : {"--test", "--list"}) {
    int status = 0;
    const double seconds = BestSeconds(5, [&] { status = RunProgram({QF_CLI_PATH, mode, card}); });
    if (status != 0) std::printf("(quillfold-cli %s exited %d)\n", mode, status);
    std::printf("| quillfold-cli %s (program start included) | %u | %.3f | %.0f | - |\n", mode, cores, seconds,
                static_cast<double>(roms) / seconds);
  }
  return 0;
}
