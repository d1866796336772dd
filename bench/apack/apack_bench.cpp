// apack_bench [SHARED_DIR]: packs the blocks of shared/bench/reference.tsv,
// checks that each depacks, and prints our size and speed against the
// reference, then the time the apack program takes on a 256 KB block and on a
// 16 KB bank, process start included.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "apack/apack.h"
#include "engine/blocks.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Row {
  std::string rom;
  std::string block;
  std::size_t reference_bytes = 0;
};

std::optional<apack::Bytes> ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return apack::Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The block named as in reference.tsv: "bankNN", "prg" or "chr", cut as the
// packer cuts the ROM without trimming.
std::optional<apack::Bytes> CutBlock(const apack::Bytes& rom, const std::string& name) {
  std::optional<quillfold::RomCut> cut = quillfold::CutRom(rom, false);
  if (!cut) return std::nullopt;
  for (quillfold::PackedBlock& block : cut->blocks) {
    const bool named = block.kind == quillfold::BlockKind::kBank
                           ? name.starts_with("bank") && std::stoi(name.substr(4)) == block.index
                           : name == (block.kind == quillfold::BlockKind::kPrg ? "prg" : "chr");
    if (named) return std::move(block.raw);
  }
  return std::nullopt;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Best of `runs` wall-clock times of `apack SRC DST`, process start included
// (spawned directly, no shell in between).
double TimeProgram(const fs::path& src, const fs::path& dst, int runs) {
  double best = 1e9;
  const std::string program = APACK_PROGRAM;
  const std::string src_arg = src.string();
  const std::string dst_arg = dst.string();
  char* const args[] = {const_cast<char*>(program.c_str()), const_cast<char*>(src_arg.c_str()),
                        const_cast<char*>(dst_arg.c_str()), nullptr};
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    pid_t child = 0;
    if (posix_spawn(&child, program.c_str(), nullptr, nullptr, args, environ) != 0) return -1;
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    best = std::min(best, Seconds(Clock::now() - start));
  }
  return best;
}

void WriteFile(const fs::path& path, const apack::Bytes& data) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path shared = argc > 1 ? fs::path(argv[1]) : fs::path(QUILLFOLD_SHARED_DIR);
  std::ifstream table(shared / "bench" / "reference.tsv");
  if (!table) {
    std::cerr << "apack_bench: no " << (shared / "bench" / "reference.tsv") << "\n";
    return 1;
  }
  std::vector<Row> rows;
  std::string line;
  std::getline(table, line);  // column names
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    Row row;
    double seconds = 0;
    std::size_t raw = 0;
    if (fields >> row.rom >> row.block >> raw >> row.reference_bytes >> seconds) rows.push_back(row);
  }

  std::map<std::string, apack::Bytes> roms;
  std::size_t total_raw = 0, total_ours = 0, total_reference = 0;
  double worst_ratio = 0, pack_seconds = 0, depack_seconds = 0;
  std::string worst_block;
  bool all_ok = true;
  std::printf("%-44s %8s %8s %8s %7s %9s %9s\n", "block", "raw", "ours", "ref", "ratio",
              "pack MB/s", "unp MB/s");
  for (const Row& row : rows) {
    if (!roms.contains(row.rom)) roms[row.rom] = ReadFile(shared / "roms" / row.rom).value_or(apack::Bytes{});
    const std::optional<apack::Bytes> block = CutBlock(roms[row.rom], row.block);
    if (!block) {
      std::printf("%-44s missing\n", (row.rom + ":" + row.block).c_str());
      all_ok = false;
      continue;
    }
    const auto pack_start = Clock::now();
    const apack::Bytes stream = apack::Compress(*block);
    const double pack_time = Seconds(Clock::now() - pack_start);

    const apack::DecodeResult check = apack::Decompress(stream);
    const bool round_trip = check.status == apack::Status::kOk && check.data == *block;
    // Depacking is quick: repeat it for a measurable time, five times over,
    // and keep the best, which is the least disturbed by other work.
    double depack_time = 1e9;
    for (int window = 0; window < 5; ++window) {
      int depack_runs = 0;
      std::size_t depacked = 0;
      const auto depack_start = Clock::now();
      do {
        depacked += apack::Decompress(stream).data.size();
        ++depack_runs;
      } while (Seconds(Clock::now() - depack_start) < 0.01);
      if (depacked != block->size() * static_cast<std::size_t>(depack_runs)) std::abort();
      depack_time = std::min(depack_time, Seconds(Clock::now() - depack_start) / depack_runs);
    }
    all_ok = all_ok && round_trip;

    const double ratio = static_cast<double>(stream.size()) / static_cast<double>(row.reference_bytes);
    if (ratio > worst_ratio) {
      worst_ratio = ratio;
      worst_block = row.rom + ":" + row.block;
    }
    total_raw += block->size();
    total_ours += stream.size();
    total_reference += row.reference_bytes;
    pack_seconds += pack_time;
    depack_seconds += depack_time;
    const double mb = static_cast<double>(block->size()) / 1e6;
    std::printf("%-44s %8zu %8zu %8zu %7.4f %9.2f %9.1f%s\n", (row.rom + ":" + row.block).c_str(),
                block->size(), stream.size(), row.reference_bytes, ratio, mb / pack_time,
                mb / depack_time, round_trip ? "" : "  ROUND TRIP FAILED");
  }
  const double total_mb = static_cast<double>(total_raw) / 1e6;
  std::printf("%-44s %8zu %8zu %8zu %7.4f %9.2f %9.1f\n", "total", total_raw, total_ours,
              total_reference, static_cast<double>(total_ours) / static_cast<double>(total_reference),
              total_mb / pack_seconds, total_mb / depack_seconds);
  std::printf("worst block ratio: %.4f (%s)\n", worst_ratio, worst_block.c_str());

  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("peak memory of this benchmark: %.1f MiB\n", static_cast<double>(usage.ru_maxrss) / 1024.0);

  // The program itself on a 256 KB block (the whole PRG of a 16-bank ROM) and a 16 KB bank.
  const fs::path temp = fs::temp_directory_path() / ("apack-bench-" + std::to_string(getpid()));
  fs::create_directories(temp);
  const apack::Bytes& pcm = roms["other_PCM.demo.wgraphics.nes"];
  if (pcm.size() >= 16 + 262144) {
    WriteFile(temp / "prg256k", apack::Bytes(pcm.begin() + 16, pcm.begin() + 16 + 262144));
    WriteFile(temp / "bank16k", apack::Bytes(pcm.begin() + 16, pcm.begin() + 16 + 16384));
    std::printf("apack on a 256 KB block: %.3f s\n", TimeProgram(temp / "prg256k", temp / "out", 3));
    std::printf("apack on a 16 KB bank:   %.1f ms\n", 1000 * TimeProgram(temp / "bank16k", temp / "out", 10));
    rusage children{};
    getrusage(RUSAGE_CHILDREN, &children);
    std::printf("peak memory of the apack program: %.1f MiB\n",
                static_cast<double>(children.ru_maxrss) / 1024.0);
  }
  fs::remove_all(temp);
  return all_ok ? 0 : 1;
}
