// bench_win32_log [lines, default 10000]: a benchmark, not a test. Drops
// files that are no ROMs on the real window (each is refused without a
// compressor run and logs one line) until its log holds the lines asked for,
// and prints what one file cost in each drop. Run under Wine by hand:
//   scripts/build-windows.sh --tests -DQUILLFOLD_BENCH=ON
//   wine build-win/bin/bench_win32_log.exe
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ui/win32/frm_main.h"

namespace {

double MsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

void Pump() {
  MSG message;
  while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int lines = argc > 1 ? std::atoi(argv[1]) : 10000;
  quillfold::win32ui::FrmMainOptions options;
  options.quit_on_close = false;
  options.jobs = 1;
  std::string error;
  auto form = quillfold::win32ui::FrmMain::Create(GetModuleHandleW(nullptr), options, &error);
  if (form == nullptr) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  form->Show(SW_SHOWNOACTIVATE);
  Pump();

  // Files that are no ROMs: each is refused without a compressor run and
  // logs one line, so a drop of them is a batch of log lines.
  namespace fs = std::filesystem;
  const fs::path folder = fs::temp_directory_path() / "quillfold-bench-nonroms";
  fs::create_directories(folder);
  std::vector<std::string> files;
  for (int i = 0; i < 2000; ++i) {
    const fs::path file = folder / ("text" + std::to_string(i) + ".txt");
    std::ofstream(file) << "not a ROM at all";
    files.push_back(file.string());
  }
  std::printf("Drops of %zu files that are no ROMs (one log line each) until the log holds %d lines\n\n",
              files.size(), lines);
  std::printf("| lines before | lines added | ms per line (file) |\n|---:|---:|---:|\n");
  while (form->batch().lines().size() < static_cast<std::size_t>(lines)) {
    const std::size_t before = form->batch().lines().size();
    const auto start = std::chrono::steady_clock::now();
    form->OpenFiles(files);
    Pump();
    const std::size_t added = form->batch().lines().size() - before;
    std::printf("| %zu | %zu | %.2f |\n", before, added, MsSince(start) / static_cast<double>(added));
  }
  fs::remove_all(folder);
  return 0;
}
