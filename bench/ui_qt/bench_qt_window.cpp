// How much the window costs: the share of a core its process uses while a
// slow compressor runs (the runner blocks on the child between event
// servicing), how appending to the log box scales up to 100,000 lines, and
// the frame time (the longest the event loop goes without running) while
// the window packs a folder of 1,000 ROMs with the real apack, one pack per
// core and one at a time. Runs offscreen unless QT_QPA_PLATFORM says otherwise.
//
//   build/bin/bench_qt_window [seconds per compressor run, default 3; 0: the folder only] [ROMs in the folder, default 1000]
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <filesystem>

#include <QApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QElapsedTimer>
#include <QPlainTextEdit>
#include <QTimer>
#include <QUrl>
#include <QWindow>
#include <QtTest/QTest>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/support.h"
#include "ui/qt/frm_main.h"

namespace {

using quillfold::qt::frmMain;
namespace qt_testing = quillfold::testing;

double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Drops `files` on the log box through the platform window and services
// events until the batch is done.
void DropAndWait(frmMain& window, const std::vector<std::string>& files) {
  QMimeData data;
  QList<QUrl> urls;
  urls.reserve(static_cast<qsizetype>(files.size()));
  for (const std::string& file : files) urls.push_back(QUrl::fromLocalFile(QString::fromStdString(file)));
  data.setUrls(urls);
  const QPoint where = window.txtLog->geometry().center();
  QDragEnterEvent enter(where, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(window.windowHandle(), &enter);
  QDropEvent drop(QPointF(where), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(window.windowHandle(), &drop);
  while (window.busy()) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

void MeasureWaiting(int run_ms) {
  std::printf("While apack runs (%d ms per run, %s platform)\n\n", run_ms,
              qPrintable(QGuiApplication::platformName()));
  std::printf("| poll interval | wall s | window CPU s | share of a core | timer ticks/s |\n");
  std::printf("|---:|---:|---:|---:|---:|\n");
  const qt_testing::ScratchDir roms;
  const std::string rom = roms / "game.nes";
  qt_testing::WriteFile(rom, qt_testing::MakeRom({.prg_count = 1}));
  const qt_testing::ScopedEnv slow("QF_TEST_APACK", "slow:" + std::to_string(run_ms));
  for (const int poll_ms : {1, 5, 20}) {
    const qt_testing::ScratchDir temp;
    frmMain window({.temp_dir = temp.path().string(),
                    .apack = qt_testing::TestApackPath(),
                    .poll_interval = std::chrono::milliseconds(poll_ms)});
    window.show();
    if (!QTest::qWaitForWindowExposed(&window)) std::fprintf(stderr, "the window was not shown\n");
    // A 60 Hz timer, as a blinking caret or an animation would have.
    int ticks = 0;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&ticks] { ++ticks; });
    ticker.start(16);
    QElapsedTimer wall;
    const double cpu_before = CpuSeconds();
    wall.start();
    DropAndWait(window, {rom});
    const double seconds = static_cast<double>(wall.nsecsElapsed()) / 1e9;
    const double cpu = CpuSeconds() - cpu_before;
    std::printf("| %d ms%s | %.2f | %.3f | %.2f %% | %.0f |\n", poll_ms, poll_ms == 5 ? " (default)" : "",
                seconds, cpu, 100.0 * cpu / seconds, ticks / seconds);
  }
}

void MeasureAppending() {
  // Each refused file logs its reason and then its result line.
  constexpr int kFilesPerDrop = 10000;
  constexpr int kDrops = 5;
  std::printf("\nAppending to the log box (files that do not exist: two lines each, no compressor run)\n\n");
  std::printf("| lines before | lines added | batch ms | µs per line | events and repaint after, ms |\n");
  std::printf("|---:|---:|---:|---:|---:|\n");
  const qt_testing::ScratchDir temp;
  frmMain window({.temp_dir = temp.path().string(), .apack = qt_testing::TestApackPath()});
  window.show();
  if (!QTest::qWaitForWindowExposed(&window)) std::fprintf(stderr, "the window was not shown\n");
  const auto add = [&](int count) {
    std::vector<std::string> files;
    for (int i = 0; i < count; ++i) files.push_back(temp / ("missing-" + std::to_string(i) + ".nes"));
    const std::size_t before = window.log_lines().size();
    QElapsedTimer timer;
    timer.start();
    DropAndWait(window, files);
    const double batch_ms = static_cast<double>(timer.nsecsElapsed()) / 1e6;
    timer.restart();
    QCoreApplication::processEvents();
    window.txtLog->viewport()->repaint();
    const double settle_ms = static_cast<double>(timer.nsecsElapsed()) / 1e6;
    const std::size_t added = window.log_lines().size() - before;
    std::printf("| %zu | %zu | %.1f | %.1f | %.2f |\n", before, added, batch_ms,
                1000.0 * batch_ms / static_cast<double>(added), settle_ms);
  };
  add(1);
  for (int drop = 0; drop < kDrops; ++drop) add(kFilesPerDrop);
  add(1);
  std::printf("\nLog box: %d lines; newest line in view: %s\n", window.txtLog->blockCount(),
              window.txtLog->textCursor().atEnd() ? "yes" : "no");
}

double ThreadCpuMs() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// A folder of `count` ROMs in nested folders: copies of ../shared/roms when
// it is there, generated ROMs of a few shapes otherwise.
std::size_t MakeCollection(const std::filesystem::path& root, int count) {
  namespace fs = std::filesystem;
  std::vector<fs::path> sources;
  std::error_code missing;
  for (const auto& entry : fs::directory_iterator(QUILLFOLD_SHARED_DIR "/roms", missing)) {
    if (entry.is_regular_file()) sources.push_back(entry.path());
  }
  std::sort(sources.begin(), sources.end());
  const qt_testing::RomShape shapes[] = {{.prg_count = 2, .chr_count = 1}, {.prg_count = 8, .chr_count = 4},
                                        {.prg_count = 16}, {.prg_count = 1}};
  for (int i = 0; i < count; ++i) {
    const fs::path folder = root / ("set" + std::to_string(i % 10)) / ("part" + std::to_string(i % 7));
    fs::create_directories(folder);
    const fs::path rom = folder / ("rom" + std::to_string(i) + ".nes");
    if (!sources.empty()) {
      fs::copy_file(sources[static_cast<std::size_t>(i) % sources.size()], rom);
    } else {
      qt_testing::WriteFile(rom, qt_testing::MakeRom(shapes[i % 4]));
    }
  }
  return sources.size();
}

void MeasureFrames(int count) {
  const qt_testing::ScratchDir roms;
  const std::size_t shared = MakeCollection(roms.path(), count);
  std::printf("\nPacking a folder of %d ROMs (%s) with apack, frames of a 16 ms timer\n\n", count,
              shared > 0 ? "copies of the shared ROMs" : "generated ROMs");
  std::printf("| packs at once | wall s | lines | frames | median ms | 99th pct ms | longest ms | longest at s | window CPU in it, ms |\n");
  std::printf("|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
  for (const int jobs : {quillfold::Packer::DefaultJobs(), 1}) {
    // Earlier outputs are never packed again, but remove them so both runs write the same files.
    for (auto it = std::filesystem::recursive_directory_iterator(roms.path());
         it != std::filesystem::recursive_directory_iterator(); ++it) {
      if (it->path().filename().string().ends_with("_k.nes")) std::filesystem::remove(it->path());
    }
    const qt_testing::ScratchDir temp;
    frmMain window({.temp_dir = temp.path().string()}, jobs);
    window.show();
    if (!QTest::qWaitForWindowExposed(&window)) std::fprintf(stderr, "the window was not shown\n");
    std::vector<double> frames;
    double longest_at = 0;
    // CPU time of this thread (the window's) within the longest frame: what
    // the window itself did, the rest being time it waited for a core.
    double longest_cpu = 0;
    double cpu_at_tick = ThreadCpuMs();
    QElapsedTimer since;
    QElapsedTimer wall;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] {
      if (since.isValid() && window.busy()) {
        const double frame = static_cast<double>(since.nsecsElapsed()) / 1e6;
        if (frames.empty() || frame > *std::max_element(frames.begin(), frames.end())) {
          longest_at = static_cast<double>(wall.nsecsElapsed()) / 1e9;
          longest_cpu = ThreadCpuMs() - cpu_at_tick;
        }
        frames.push_back(frame);
      }
      cpu_at_tick = ThreadCpuMs();
      since.restart();
    });
    ticker.start(16);
    wall.start();
    DropAndWait(window, {roms.path().string()});
    const double seconds = static_cast<double>(wall.nsecsElapsed()) / 1e9;
    std::sort(frames.begin(), frames.end());
    const auto at = [&](double share) {
      return frames.empty() ? 0.0 : frames[static_cast<std::size_t>(share * static_cast<double>(frames.size() - 1))];
    };
    std::printf("| %d | %.1f | %zu | %zu | %.1f | %.1f | %.1f | %.1f | %.1f |\n", jobs, seconds,
                window.log_lines().size(), frames.size(), at(0.5), at(0.99), at(1.0), longest_at,
                longest_cpu);
    std::fflush(stdout);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 3;
  const int roms = argc > 2 ? std::atoi(argv[2]) : 1000;
  if (seconds > 0) {
    MeasureWaiting(1000 * seconds);
    MeasureAppending();
  }
  MeasureFrames(roms > 0 ? roms : 1000);
  return 0;
}
