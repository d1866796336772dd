// apack_bench [--streams | --speed [--before PROGRAM] [--runs N]] [SHARED_DIR]:
// packs the blocks of shared/bench/reference.tsv,
// checks that each depacks, and prints our size and speed against the
// reference, then the time the apack program takes on a 256 KB block and on a
// 16 KB bank, process start included; then the same for the synthetic blocks
// of shared/bench/structured (see StructuredTable). With --streams it only
// prints each block's stream size and CRC-32 and one CRC over them all: two
// builds that print the same lines write the same streams. With --speed it
// prints one table of every block of both sets timed as the apack program
// (see SpeedTable).
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
#include "bench/cpu_name.h"
#include "engine/blocks.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Row {
  std::string rom;
  std::string block;
  std::size_t reference_bytes = 0;
  double reference_seconds = 0;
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

// The wall-clock time of one run of `PROGRAM SRC DST`, process start
// included (spawned directly, no shell in between), and the processor time
// it used (user and system); -1 if it fails. DST is removed first, untimed,
// as the packer removes its work file before each run.
struct RunTimes {
  double wall = -1;
  double cpu = -1;
};
RunTimes RunProgram(const std::string& program, const fs::path& src, const fs::path& dst) {
  const std::string src_arg = src.string();
  const std::string dst_arg = dst.string();
  char* const args[] = {const_cast<char*>(program.c_str()), const_cast<char*>(src_arg.c_str()),
                        const_cast<char*>(dst_arg.c_str()), nullptr};
  std::error_code ignored;
  fs::remove(dst, ignored);
  const auto start = Clock::now();
  pid_t child = 0;
  if (const int error = posix_spawn(&child, program.c_str(), nullptr, nullptr, args, environ); error != 0) {
    std::fprintf(stderr, "apack_bench: cannot start %s: %s\n", program.c_str(), std::strerror(error));
    return {};
  }
  int status = 0;
  rusage usage{};
  if (wait4(child, &status, 0, &usage) != child) {
    std::fprintf(stderr, "apack_bench: waiting for %s failed\n", program.c_str());
    return {};
  }
  const double wall = Seconds(Clock::now() - start);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "apack_bench: %s %s: %s %d\n", program.c_str(), src_arg.c_str(),
                 WIFEXITED(status) ? "exit status" : "signal", WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status));
    return {};
  }
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return {wall, seconds(usage.ru_utime) + seconds(usage.ru_stime)};
}

// Best of `runs` wall-clock times of `apack SRC DST`, as RunProgram times
// them; -1 if a run fails.
double TimeProgram(const fs::path& src, const fs::path& dst, int runs) {
  double best = 1e9;
  for (int i = 0; i < runs; ++i) {
    const RunTimes times = RunProgram(APACK_PROGRAM, src, dst);
    if (times.wall < 0) return -1;
    best = std::min(best, times.wall);
  }
  return best;
}

void WriteFile(const fs::path& path, const apack::Bytes& data) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}


// The blocks of shared/bench/structured: each NAME beside the reference's
// stream NAME.ap, with the reference's size and time (and, where an
// exhaustive search found it, the optimum size) in its reference.tsv. Each
// block is packed by the apack program, process start included (best of a few
// runs), as the reference's time was taken. Prints a table per block and one
// per family (the name up to its last '-'). Returns false when a block is
// missing or does not depack.
bool StructuredTable(const fs::path& shared) {
  const fs::path dir = shared / "bench" / "structured";
  std::ifstream table(dir / "reference.tsv");
  if (!table) {
    std::printf("no %s: structured set left out\n", (dir / "reference.tsv").string().c_str());
    return true;
  }
  struct Family {
    std::size_t blocks = 0, ours = 0, reference = 0, optimum_ours = 0, optimum_reference = 0,
                optimum = 0;
    double worst_ratio = 0, slowest_factor = 1e9, ours_seconds = 0, reference_seconds = 0;
    std::string worst, slowest;
  };
  std::map<std::string, Family> families;
  Family all;
  bool all_ok = true;
  const fs::path temp = fs::temp_directory_path() / ("apack-bench-s-" + std::to_string(getpid()));
  fs::create_directories(temp);
  std::string line;
  std::getline(table, line);  // column names
  std::printf("\n%-16s %7s %6s %6s %6s %7s %8s %8s %6s\n", "structured", "raw", "ours", "ref", "opt",
              "ratio", "ours ms", "ref ms", "x ref");
  while (std::getline(table, line)) {
    std::vector<std::string> fields;
    std::istringstream split(line);
    for (std::string field; std::getline(split, field, '\t');) fields.push_back(field);
    if (fields.size() < 4) continue;
    const std::string& name = fields[0];
    const std::size_t reference_bytes = std::stoul(fields[2]);
    const double reference_seconds = std::stod(fields[3]);
    const std::size_t optimum = fields.size() > 4 && !fields[4].empty() ? std::stoul(fields[4]) : 0;
    const std::optional<apack::Bytes> block = ReadFile(dir / name);
    if (!block) {
      std::printf("%-16s missing\n", name.c_str());
      all_ok = false;
      continue;
    }
    const apack::Bytes stream = apack::Compress(*block);
    const apack::DecodeResult check = apack::Decompress(stream);
    const bool round_trip = check.status == apack::Status::kOk && check.data == *block;
    all_ok = all_ok && round_trip;
    WriteFile(temp / "in", *block);
    const double seconds = TimeProgram(temp / "in", temp / "out", 3);
    const double factor = reference_seconds / seconds;
    const double ratio = static_cast<double>(stream.size()) / static_cast<double>(reference_bytes);
    std::printf("%-16s %7zu %6zu %6zu %6s %7.4f %8.1f %8.0f %6.1f%s\n", name.c_str(), block->size(),
                stream.size(), reference_bytes, optimum ? std::to_string(optimum).c_str() : "-", ratio,
                1000 * seconds, 1000 * reference_seconds, factor,
                round_trip ? "" : "  ROUND TRIP FAILED");
    const std::string family = name.substr(0, name.find_last_of('-'));
    for (Family* f : {&families[family], &all}) {
      ++f->blocks;
      f->ours += stream.size();
      f->reference += reference_bytes;
      f->ours_seconds += seconds;
      f->reference_seconds += reference_seconds;
      if (optimum) {
        f->optimum_ours += stream.size();
        f->optimum_reference += reference_bytes;
        f->optimum += optimum;
      }
      if (ratio > f->worst_ratio) {
        f->worst_ratio = ratio;
        f->worst = name;
      }
      if (factor < f->slowest_factor) {
        f->slowest_factor = factor;
        f->slowest = name;
      }
    }
  }
  fs::remove_all(temp);
  std::printf("\n%-12s %6s %8s %8s %7s %-22s %-24s %s\n", "family", "blocks", "ours", "ref", "ratio",
              "worst block", "slowest (x ref)", "known optimum: ours / ref / opt");
  families.emplace("all", all);
  for (const auto& [name, f] : families) {
    char worst[64], slowest[64], optimum[64] = "";
    std::snprintf(worst, sizeof worst, "%.4f %s", f.worst_ratio, f.worst.c_str());
    std::snprintf(slowest, sizeof slowest, "%.1fx %s", f.slowest_factor, f.slowest.c_str());
    if (f.optimum) {
      std::snprintf(optimum, sizeof optimum, "%zu / %zu / %zu (%+.2f%%)", f.optimum_ours,
                    f.optimum_reference, f.optimum,
                    100.0 * (static_cast<double>(f.optimum_ours) / static_cast<double>(f.optimum) - 1));
    }
    std::printf("%-12s %6zu %8zu %8zu %7.4f %-22s %-24s %s\n", name.c_str(), f.blocks, f.ours,
                f.reference, static_cast<double>(f.ours) / static_cast<double>(f.reference), worst,
                slowest, optimum);
  }
  return all_ok;
}

// Every block of both sets, in table order: its name, stream size and the
// stream's CRC-32; then the CRC-32 of all the streams in a row. False when a
// block is missing.
bool PrintStreams(const fs::path& shared, const std::vector<Row>& rows) {
  std::map<std::string, apack::Bytes> roms;
  apack::Bytes all;
  bool all_ok = true;
  auto print = [&all](const std::string& name, const apack::Bytes& block) {
    const apack::Bytes stream = apack::Compress(block);
    all.insert(all.end(), stream.begin(), stream.end());
    std::printf("%-44s %8zu %08x\n", name.c_str(), stream.size(), apack::Crc32(stream));
  };
  for (const Row& row : rows) {
    if (!roms.contains(row.rom)) roms[row.rom] = ReadFile(shared / "roms" / row.rom).value_or(apack::Bytes{});
    const std::optional<apack::Bytes> block = CutBlock(roms[row.rom], row.block);
    if (!block) {
      std::printf("%-44s missing\n", (row.rom + ":" + row.block).c_str());
      all_ok = false;
      continue;
    }
    print(row.rom + ":" + row.block, *block);
  }
  const fs::path dir = shared / "bench" / "structured";
  std::ifstream table(dir / "reference.tsv");
  std::string line;
  std::getline(table, line);  // column names
  while (std::getline(table, line)) {
    const std::string name = line.substr(0, line.find('\t'));
    const std::optional<apack::Bytes> block = ReadFile(dir / name);
    if (!block) {
      std::printf("%-44s missing\n", name.c_str());
      all_ok = false;
      continue;
    }
    print(name, *block);
  }
  std::printf("%-44s %8zu %08x\n", "all streams", all.size(), apack::Crc32(all));
  return all_ok;
}


// A block of either set, with the reference's size and time, and the
// exhaustive optimum's size where the set knows it (0: not known).
struct BenchBlock {
  std::string name;
  apack::Bytes data;
  std::size_t reference_bytes = 0;
  double reference_seconds = 0;
  std::size_t optimum_bytes = 0;
  bool structured = false;
};

// Every block of both sets, in table order; false when one is missing.
bool AllBlocks(const fs::path& shared, const std::vector<Row>& rows, std::vector<BenchBlock>& blocks) {
  bool all_ok = true;
  std::map<std::string, apack::Bytes> roms;
  for (const Row& row : rows) {
    if (!roms.contains(row.rom)) roms[row.rom] = ReadFile(shared / "roms" / row.rom).value_or(apack::Bytes{});
    std::optional<apack::Bytes> block = CutBlock(roms[row.rom], row.block);
    if (!block) {
      std::printf("%-44s missing\n", (row.rom + ":" + row.block).c_str());
      all_ok = false;
      continue;
    }
    blocks.push_back({row.rom + ":" + row.block, *std::move(block), row.reference_bytes, row.reference_seconds});
  }
  const fs::path dir = shared / "bench" / "structured";
  std::ifstream table(dir / "reference.tsv");
  std::string line;
  std::getline(table, line);  // column names
  while (std::getline(table, line)) {
    std::vector<std::string> fields;
    std::istringstream split(line);
    for (std::string field; std::getline(split, field, '\t');) fields.push_back(field);
    if (fields.size() < 4) continue;
    std::optional<apack::Bytes> block = ReadFile(dir / fields[0]);
    if (!block) {
      std::printf("%-44s missing\n", fields[0].c_str());
      all_ok = false;
      continue;
    }
    const std::size_t optimum = fields.size() > 4 && !fields[4].empty() ? std::stoul(fields[4]) : 0;
    blocks.push_back({fields[0], *std::move(block), std::stoul(fields[2]), std::stod(fields[3]), optimum, true});
  }
  return all_ok;
}

// --speed [--before PROGRAM] [--runs N]: every block of both sets packed by
// the apack program (and by PROGRAM, an earlier build, in turn with it, so
// that both see the same load), process start included: the best and the
// median wall-clock time of N runs, and the least processor time, against
// the reference's time ("x ref": the reference's time over our best; "x
// bef": the earlier build's best over ours); the sizes of the streams each
// wrote. Run it pinned to one core (taskset -c K).
bool SpeedTable(const fs::path& shared, const std::vector<Row>& rows, const std::string& before, int runs) {
  std::vector<BenchBlock> blocks;
  bool all_ok = AllBlocks(shared, rows, blocks);
  const fs::path temp = fs::temp_directory_path() / ("apack-bench-t-" + std::to_string(getpid()));
  fs::create_directories(temp);
  std::printf("CPU: %s; best and median of %d runs of each program, process start included\n",
              quillfold::bench::CpuName().c_str(), runs);
  std::printf("%-44s %7s %7s %7s %7s %8s %8s %8s %8s %8s %8s %6s %6s\n", "block", "raw", "ref", "ours", "before",
              "ref ms", "ours ms", "median", "cpu ms", "before", "bef cpu", "x ref", "x bef");
  double slowest = 1e9;
  std::string slowest_block;
  std::size_t total_ref = 0, total_ours = 0, total_before = 0;
  // Per set (ROM blocks, structured blocks): the factors against the
  // reference, and the sizes the goals are read against.
  struct SetFigures {
    std::vector<double> factors, before_factors;
    std::size_t ref = 0, ours = 0, before = 0, over_reference = 0, optimum = 0, optimum_ours = 0,
                optimum_before = 0;
  };
  SetFigures sets[2];
  for (const BenchBlock& block : blocks) {
    WriteFile(temp / "in", block.data);
    std::vector<double> ours, earlier, ours_cpu, earlier_cpu;
    for (int run = 0; run < runs; ++run) {
      const RunTimes mine = RunProgram(APACK_PROGRAM, temp / "in", temp / "ours");
      ours.push_back(mine.wall);
      ours_cpu.push_back(mine.cpu);
      if (!before.empty()) {
        const RunTimes theirs = RunProgram(before, temp / "in", temp / "before");
        earlier.push_back(theirs.wall);
        earlier_cpu.push_back(theirs.cpu);
      }
    }
    for (std::vector<double>* times : {&ours, &earlier, &ours_cpu, &earlier_cpu}) {
      std::sort(times->begin(), times->end());
    }
    const std::optional<apack::Bytes> stream = ReadFile(temp / "ours");
    const bool ok = ours.front() > 0 && stream && apack::Decompress(*stream).data == block.data;
    all_ok = all_ok && ok;
    const std::size_t ours_bytes = stream ? stream->size() : 0;
    const std::size_t before_bytes = before.empty() ? 0 : fs::file_size(temp / "before");
    const double factor = block.reference_seconds / ours.front();
    if (factor < slowest) {
      slowest = factor;
      slowest_block = block.name;
    }
    total_ref += block.reference_bytes;
    total_ours += ours_bytes;
    total_before += before_bytes;
    SetFigures& set = sets[block.structured ? 1 : 0];
    set.factors.push_back(factor);
    if (!before.empty()) set.before_factors.push_back(block.reference_seconds / earlier.front());
    set.ref += block.reference_bytes;
    set.ours += ours_bytes;
    set.before += before_bytes;
    // Over the reference by more than max(2 bytes, 0.2 %).
    if (static_cast<double>(ours_bytes) >
        static_cast<double>(block.reference_bytes) + std::max(2.0, 0.002 * static_cast<double>(block.reference_bytes))) {
      ++set.over_reference;
    }
    if (block.optimum_bytes != 0) {
      set.optimum += block.optimum_bytes;
      set.optimum_ours += ours_bytes;
      set.optimum_before += before_bytes;
    }
    char before_ms[16] = "-", before_cpu[16] = "-", before_factor[16] = "-";
    if (!before.empty()) {
      std::snprintf(before_ms, sizeof before_ms, "%.1f", 1000 * earlier.front());
      std::snprintf(before_cpu, sizeof before_cpu, "%.1f", 1000 * earlier_cpu.front());
      std::snprintf(before_factor, sizeof before_factor, "%.2f", earlier.front() / ours.front());
    }
    std::printf("%-44s %7zu %7zu %7zu %7zu %8.0f %8.1f %8.1f %8.1f %8s %8s %6.1f %6s%s\n", block.name.c_str(),
                block.data.size(), block.reference_bytes, ours_bytes, before_bytes, 1000 * block.reference_seconds,
                1000 * ours.front(), 1000 * ours[ours.size() / 2], 1000 * ours_cpu.front(), before_ms, before_cpu,
                factor, before_factor, ok ? "" : "  FAILED");
    std::fflush(stdout);
  }
  fs::remove_all(temp);
  std::printf("total: ref %zu, ours %zu, before %zu bytes\n", total_ref, total_ours, total_before);
  std::printf("slowest block: %.1fx the reference (%s)\n", slowest, slowest_block.c_str());
  auto summary = [](std::vector<double> factors) {
    if (factors.empty()) return std::string("-");
    std::sort(factors.begin(), factors.end());
    const auto under = std::count_if(factors.begin(), factors.end(), [](double f) { return f < 20; });
    char text[96];
    std::snprintf(text, sizeof text, "slowest %.1fx, median %.1fx, %td of %zu under 20x", factors.front(),
                  factors[factors.size() / 2], under, factors.size());
    return std::string(text);
  };
  for (int structured = 0; structured < 2; ++structured) {
    const SetFigures& set = sets[structured];
    std::printf("%s: ours %s; bytes ref %zu, ours %zu, before %zu; %zu over the reference by more than "
                "max(2 bytes, 0.2%%)\n",
                structured ? "structured blocks" : "ROM blocks", summary(set.factors).c_str(), set.ref, set.ours,
                set.before, set.over_reference);
    if (!before.empty()) std::printf("  before: %s\n", summary(set.before_factors).c_str());
    if (set.optimum != 0) {
      std::printf("  blocks with a known optimum: %zu bytes, ours %zu (+%.3f%%), before %zu\n", set.optimum,
                  set.optimum_ours,
                  100.0 * (static_cast<double>(set.optimum_ours) - static_cast<double>(set.optimum)) /
                      static_cast<double>(set.optimum),
                  set.optimum_before);
    }
  }
  return all_ok;
}

}  // namespace

int main(int argc, char** argv) {
  bool streams_only = false;
  bool speed = false;
  std::string before;
  int runs = 5;
  for (; argc > 1 && std::string(argv[1]).starts_with("--"); --argc, ++argv) {
    const std::string option = argv[1];
    if (option == "--streams") {
      streams_only = true;
    } else if (option == "--speed") {
      speed = true;
    } else if ((option == "--before" || option == "--runs") && argc > 2) {
      if (option == "--before") {
        before = argv[2];
      } else {
        runs = std::max(1, std::stoi(argv[2]));
      }
      --argc;
      ++argv;
    } else {
      std::cerr << "apack_bench: unknown option " << option << "\n";
      return 2;
    }
  }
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
    std::size_t raw = 0;
    if (fields >> row.rom >> row.block >> raw >> row.reference_bytes >> row.reference_seconds) {
      rows.push_back(row);
    }
  }
  if (streams_only) return PrintStreams(shared, rows) ? 0 : 1;
  if (speed) return SpeedTable(shared, rows, before, runs) ? 0 : 1;

  // The program itself on a 256 KB block (the whole PRG of a 16-bank ROM)
  // and a 16 KB bank, timed first, while this process is small: a child
  // counts its parent's peak memory as its own until it starts the program
  // (the kernel keeps the larger), so the figure below is the program's only
  // while this process stays smaller than it.
  std::string program_lines;
  {
    const fs::path temp = fs::temp_directory_path() / ("apack-bench-" + std::to_string(getpid()));
    fs::create_directories(temp);
    const apack::Bytes pcm = ReadFile(shared / "roms" / "other_PCM.demo.wgraphics.nes").value_or(apack::Bytes{});
    if (pcm.size() >= 16 + 262144) {
      WriteFile(temp / "prg256k", apack::Bytes(pcm.begin() + 16, pcm.begin() + 16 + 262144));
      WriteFile(temp / "bank16k", apack::Bytes(pcm.begin() + 16, pcm.begin() + 16 + 16384));
      rusage self{};
      getrusage(RUSAGE_SELF, &self);
      char text[256];
      std::snprintf(text, sizeof text,
                    "apack on a 256 KB block: %.3f s\napack on a 16 KB bank:   %.1f ms\n",
                    TimeProgram(temp / "prg256k", temp / "out", 3),
                    1000 * TimeProgram(temp / "bank16k", temp / "out", 10));
      program_lines = text;
      rusage children{};
      getrusage(RUSAGE_CHILDREN, &children);
      std::snprintf(text, sizeof text, "peak memory of the apack program: %.1f MiB (this process: %.1f MiB then)\n",
                    static_cast<double>(children.ru_maxrss) / 1024.0, static_cast<double>(self.ru_maxrss) / 1024.0);
      program_lines += text;
    }
    fs::remove_all(temp);
  }

  std::map<std::string, apack::Bytes> roms;
  std::size_t total_raw = 0, total_ours = 0, total_reference = 0;
  double worst_ratio = 0, pack_seconds = 0, depack_seconds = 0;
  std::string worst_block;
  bool all_ok = true;
  // Speed against the reference: its time (a whole process) over our pack
  // time in this process; the program's start adds about a millisecond.
  double slowest_factor = 1e9;
  std::string slowest_block;
  std::printf("%-44s %8s %8s %8s %7s %9s %9s %6s\n", "block", "raw", "ours", "ref", "ratio",
              "pack MB/s", "unp MB/s", "x ref");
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
    const double factor = row.reference_seconds / pack_time;
    if (factor < slowest_factor) {
      slowest_factor = factor;
      slowest_block = row.rom + ":" + row.block;
    }
    std::printf("%-44s %8zu %8zu %8zu %7.4f %9.2f %9.1f %6.1f%s\n", (row.rom + ":" + row.block).c_str(),
                block->size(), stream.size(), row.reference_bytes, ratio, mb / pack_time,
                mb / depack_time, factor, round_trip ? "" : "  ROUND TRIP FAILED");
  }
  const double total_mb = static_cast<double>(total_raw) / 1e6;
  std::printf("%-44s %8zu %8zu %8zu %7.4f %9.2f %9.1f\n", "total", total_raw, total_ours,
              total_reference, static_cast<double>(total_ours) / static_cast<double>(total_reference),
              total_mb / pack_seconds, total_mb / depack_seconds);
  std::printf("worst block ratio: %.4f (%s)\n", worst_ratio, worst_block.c_str());
  std::printf("slowest block: %.1fx the reference (%s)\n", slowest_factor, slowest_block.c_str());

  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("peak memory of this benchmark: %.1f MiB\n", static_cast<double>(usage.ru_maxrss) / 1024.0);

  std::fputs(program_lines.c_str(), stdout);
  const bool structured_ok = StructuredTable(shared);
  return all_ok && structured_ok ? 0 : 1;
}
