// While a slow compressor runs the window keeps working: timers fire, the log
// box repaints, input is handled, and a second drop is queued and packed after the running
// batch with never two compressors at once. Closing the window ends the
// compressor, writes nothing half-done and lets the program leave its loop.
#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <set>

#include "tests/ui_qt/window_fixture.h"

namespace quillfold::qt::testing {
namespace {
namespace fs = std::filesystem;
using quillfold::testing::ScopedEnv;

// Counts the paint events of one widget.
class PaintCounter : public QObject {
 public:
  explicit PaintCounter(QWidget* widget) { widget->installEventFilter(this); }
  int paints = 0;

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Paint) ++paints;
    return false;
  }
};

using BusyWindowTest = WindowTest;

TEST_F(BusyWindowTest, StaysAliveAndQueuesADropThatArrivesDuringAPack) {
  // Each compressor run waits at a gate that the test opens only once the
  // window has shown, during that run, that its timers fire and its log box
  // repaints: a window that stops servicing its events never gets its packs done.
  const GatedCompressor gated(temp_.path());
  Reopen(gated.path());
  const ScopedEnv journal("QF_TEST_APACK_LOG", temp_ / "runs.log");
  // First drop: PRG and CHR, two compressor runs. Second drop: one run each.
  const std::string first = WriteRom("first.nes", {.prg_count = 1, .chr_count = 1});
  const std::string second = WriteRom("second.nes", {.prg_count = 1});
  const std::string third = WriteRom("third.nes", {.prg_count = 2});

  std::size_t most_compressors = 0;
  int gates_opened = 0;
  // The compressor the gate was last opened for: it passes the gate once.
  int opened_for = 0;
  // Ticks and paints seen in the compressor run the gate is shut for.
  int ticks = 0;
  int paints_at_first_tick = -1;
  bool late_dropped = false;
  DropAnswer late_drop;
  std::size_t lines_at_late_drop = 0;
  PaintCounter painted(window_->txtLog->viewport());
  QTimer ticker;
  QObject::connect(&ticker, &QTimer::timeout, [&] {
    const std::vector<int> children = ChildProcesses();
    most_compressors = std::max(most_compressors, children.size());
    if (children.empty() || gated.is_open() || children.front() == opened_for) return;
    if (paints_at_first_tick < 0) {
      paints_at_first_tick = painted.paints;
      window_->txtLog->viewport()->update();
    }
    ++ticks;
    if (!late_dropped) {
      // The second drop is made while the first compressor waits.
      late_dropped = true;
      lines_at_late_drop = window_->log_lines().size();
      late_drop = DragAndDrop(*window_, CentreOf(*window_, *window_->Label1), *FileDrag({second, third}));
    }
    if (ticks >= 2 && painted.paints > paints_at_first_tick) {
      gated.Open();
      ++gates_opened;
      opened_for = children.front();
      ticks = 0;
      paints_at_first_tick = -1;
    }
  });
  ticker.start(5);

  DragAndDrop(*window_, CentreOf(*window_, *window_->txtLog), *FileDrag({first}));
  ASSERT_TRUE(WaitUntilIdle(*window_)) << "the window stopped servicing its events during a pack";
  ticker.stop();

  ASSERT_TRUE(late_dropped) << "no compressor was seen running";
  EXPECT_EQ(lines_at_late_drop, 0u) << "the second drop must arrive while the first file is packed";
  EXPECT_TRUE(late_drop.drop_accepted);
  const std::vector<std::string> expected = {
      PackedLine(roms_ / "first_k.nes"),
      PackedLine(roms_ / "second_k.nes"),
      PackedLine(roms_ / "third_k.nes"),
  };
  EXPECT_EQ(window_->log_lines(), expected);
  EXPECT_EQ(ShownLines(), ThenSummary(expected));
  EXPECT_EQ(quillfold::testing::ReadLines(temp_ / "runs.log").size(), 4u);
  EXPECT_EQ(gates_opened, 4) << "every compressor run saw the window tick and repaint";
  EXPECT_EQ(most_compressors, 1u) << "packs overlapped";
}

TEST_F(BusyWindowTest, TakesInputDuringAPackAndReadsTheTrimBoxWhenThe256KRomIsMet) {
  // The compressor waits until the click, queued while it runs, has been handled.
  const GatedCompressor gated(temp_.path());
  Reopen(gated.path());
  const std::string small = WriteRom("small.nes", {.prg_count = 1});
  const std::string big = WriteRom("big.nes", {.prg_count = 16});

  // A click on the trim box queued as the platform queues input, while the
  // first file's compressor runs.
  bool clicked = false;
  bool checked_during_pack = false;
  int opened_for = 0;
  QTimer ticker;
  QObject::connect(&ticker, &QTimer::timeout, [&] {
    const std::vector<int> children = ChildProcesses();
    if (children.empty() || gated.is_open() || children.front() == opened_for) return;
    if (clicked) {
      checked_during_pack = checked_during_pack || window_->chkTrim->isChecked();
      if (checked_during_pack) {
        gated.Open();
        opened_for = children.front();
      }
      return;
    }
    clicked = true;
    const QPoint centre = window_->chkTrim->rect().center();
    const QPoint global = window_->chkTrim->mapToGlobal(centre);
    QCoreApplication::postEvent(window_->chkTrim, new QMouseEvent(QEvent::MouseButtonPress, centre, global,
                                                                  Qt::LeftButton, Qt::LeftButton, Qt::NoModifier));
    QCoreApplication::postEvent(window_->chkTrim, new QMouseEvent(QEvent::MouseButtonRelease, centre, global,
                                                                  Qt::LeftButton, Qt::NoButton, Qt::NoModifier));
  });
  ticker.start(5);

  ASSERT_FALSE(window_->chkTrim->isChecked());
  DragAndDrop(*window_, CentreOf(*window_, *window_->txtLog), *FileDrag({small, big}));
  ASSERT_TRUE(WaitUntilIdle(*window_)) << "the click was not handled while the compressor ran";

  ASSERT_TRUE(clicked);
  EXPECT_TRUE(checked_during_pack) << "the click was not handled while the compressor ran";
  const Bytes packed = quillfold::testing::ReadFile(roms_ / "big_k.nes");
  ASSERT_GE(packed.size(), 16u);
  EXPECT_EQ(std::string(packed.begin() + 12, packed.begin() + 16), "AP32");
  EXPECT_EQ(packed[4], 13);
  EXPECT_EQ(window_->log_lines().back(), PackedLine(roms_ / "big_k.nes"));
}

class ClosingTest : public WindowTest {
 protected:
  // Closes the window once the compressor for the first file is running;
  // returns that compressor's process id through `compressor`.
  void CloseWhenCompressing(int* compressor) {
    QTimer* poll = new QTimer(window_.get());
    QObject::connect(poll, &QTimer::timeout, [this, poll, compressor] {
      if (quillfold::testing::ReadLines(temp_ / "runs.log").empty()) return;
      const std::vector<int> children = ChildProcesses();
      if (children.size() != 1) return;
      *compressor = children.front();
      poll->stop();
      window_->close();
    });
    poll->start(5);
  }

  // Everything in the ROM folder, by name.
  std::set<std::string> RomFolder() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(roms_.path())) names.insert(entry.path().filename().string());
    return names;
  }
};

TEST_F(ClosingTest, EndsTheCompressorLeavesNoOutputAndLeavesTheEventLoop) {
  const ScopedEnv hang("QF_TEST_APACK", "hang");
  const ScopedEnv journal("QF_TEST_APACK_LOG", temp_ / "runs.log");
  const std::string first = WriteRom("first.nes", {.prg_count = 1, .chr_count = 1});
  const std::string queued = WriteRom("queued.nes", {.prg_count = 1});
  // An earlier packed ROM of the first file must survive the cancelled pack.
  const Bytes earlier = quillfold::testing::EarlierPackedRom(19, 'o');
  quillfold::testing::WriteFile(roms_ / "first_k.nes", earlier);

  int compressor = 0;
  CloseWhenCompressing(&compressor);
  QTimer::singleShot(0, [&] {
    DragAndDrop(*window_, CentreOf(*window_, *window_->txtLog), *FileDrag({first}));
    DragAndDrop(*window_, QPoint(250, 225), *FileDrag({queued}));
  });
  // Should the close not end the compressor, the test fails instead of hanging.
  QTimer watchdog;
  QObject::connect(&watchdog, &QTimer::timeout, [&watchdog] {
    if (watchdog.interval() > 50) ADD_FAILURE() << "closing the window did not end the compressor";
    watchdog.setInterval(50);
    for (const int child : ChildProcesses()) kill(child, SIGKILL);
  });
  watchdog.start(std::chrono::seconds(60));
  // The program's own loop: it must end by itself once the window is closed.
  ASSERT_TRUE(QApplication::quitOnLastWindowClosed());
  EXPECT_EQ(QApplication::exec(), 0);

  EXPECT_FALSE(window_->isVisible());
  EXPECT_FALSE(window_->busy());
  ASSERT_GT(compressor, 0);
  EXPECT_EQ(kill(compressor, 0), -1);
  EXPECT_EQ(errno, ESRCH) << "the compressor is still there";
  EXPECT_TRUE(ChildProcesses().empty());

  EXPECT_EQ(quillfold::testing::ReadFile(roms_ / "first_k.nes"), earlier);
  EXPECT_EQ(RomFolder(), (std::set<std::string>{"first.nes", "first_k.nes", "queued.nes"}))
      << "a packed ROM or a temporary file was left behind";
  EXPECT_EQ(quillfold::testing::ReadLines(temp_ / "runs.log").size(), 1u) << "a later pack was started";
  // The file in hand is logged as stopped, not refused.
  EXPECT_EQ(window_->log_lines(), std::vector<std::string>{"Stopped before " + first + " was packed."});

  const std::string work_dir = window_->packer().work_dir();
  ASSERT_FALSE(work_dir.empty());
  EXPECT_TRUE(fs::exists(work_dir));
  window_.reset();
  EXPECT_FALSE(fs::exists(work_dir)) << "the work directory outlived the window";
}

using VerifyingWindowTest = WindowTest;

TEST_F(VerifyingWindowTest, WrongBytesFromTheCompressorNeverReplaceAnEarlierRom) {
  // This mode exits 0 with the block twice, which does not depack.
  const ScopedEnv wrong("QF_TEST_APACK", "grow");
  const std::string rom = WriteRom("game.nes", {.prg_count = 1});
  const std::string out = roms_ / "game_k.nes";
  const Bytes earlier = quillfold::testing::EarlierPackedRom(23, 'e');
  quillfold::testing::WriteFile(out, earlier);
  const DropAnswer answer = DragAndDrop(*window_, CentreOf(*window_, *window_->txtLog), *FileDrag({rom}));
  ASSERT_TRUE(answer.drop_accepted);
  WaitUntilIdle(*window_);
  const std::vector<std::string>& lines = window_->log_lines();
  ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
  EXPECT_TRUE(lines[0].starts_with("Verification failed for " + out + ": ")) << lines[0];
  EXPECT_EQ(lines[1], "Unable to pack " + rom);
  EXPECT_EQ(quillfold::testing::ReadFile(out), earlier);
}

using ProgressTest = WindowTest;

TEST_F(ProgressTest, TheTitleCountsTheBatchAndTheLogBoxEndsWithItsSummary) {
  const ScopedEnv slow("QF_TEST_APACK", "slow:30");
  const std::string a = WriteRom("a.nes", {.prg_count = 1});
  const std::string junk = roms_ / "junk.nes";
  quillfold::testing::WriteFile(junk, Bytes(20, 0x4E));
  const std::string b = WriteRom("b.nes", {.prg_count = 2, .chr_count = 1});
  const std::string late = WriteRom("late.nes", {.prg_count = 1, .chr_count = 1});
  const std::string caption = "Quillfold r5";
  const std::string dash = " \xE2\x80\x94 ";

  std::vector<std::string> titles;
  bool dropped_late = false;
  QTimer watcher;
  QObject::connect(&watcher, &QTimer::timeout, [&] {
    const std::string title = window_->windowTitle().toStdString();
    if (titles.empty() || titles.back() != title) titles.push_back(title);
    // Once the batch shows its count, a drop adds one more file to it.
    if (!dropped_late && title.starts_with(caption + dash)) {
      dropped_late = true;
      DragAndDrop(*window_, CentreOf(*window_, *window_->Label1), *FileDrag({late}));
    }
  });
  watcher.start(2);
  DragAndDrop(*window_, CentreOf(*window_, *window_->txtLog), *FileDrag({a, junk, b}));
  ASSERT_TRUE(WaitUntilIdle(*window_));
  watcher.stop();

  // While it ran: "Quillfold r5 — done/total", the done count never going
  // back, the total growing from 3 to 4 with the late drop.
  ASSERT_TRUE(dropped_late);
  std::size_t last_done = 0;
  std::set<std::size_t> totals;
  for (const std::string& title : titles) {
    if (title == caption) continue;
    ASSERT_TRUE(title.starts_with(caption + dash)) << title;
    const std::string count = title.substr(caption.size() + dash.size());
    const std::size_t slash = count.find('/');
    ASSERT_NE(slash, std::string::npos) << title;
    const std::size_t done = std::stoul(count.substr(0, slash));
    const std::size_t total = std::stoul(count.substr(slash + 1));
    EXPECT_GE(done, last_done) << title;
    EXPECT_LE(done, total) << title;
    last_done = done;
    totals.insert(total);
  }
  EXPECT_EQ(totals, (std::set<std::size_t>{3, 4}));
  EXPECT_EQ(window_->windowTitle().toStdString(), caption) << "the caption is back once the batch has ended";

  // The activity log holds the files' lines; the box ends with the counts.
  const std::vector<std::string> results = {PackedLine(roms_ / "a_k.nes"), "Unable to pack " + junk,
                                            PackedLine(roms_ / "b_k.nes"), PackedLine(roms_ / "late_k.nes")};
  EXPECT_EQ(window_->log_lines(), results);
  const std::string before = std::to_string(fs::file_size(a) + fs::file_size(b) + fs::file_size(late));
  const std::string after = std::to_string(fs::file_size(roms_ / "a_k.nes") + fs::file_size(roms_ / "b_k.nes") +
                                           fs::file_size(roms_ / "late_k.nes"));
  std::vector<std::string> shown = results;
  shown.push_back("3 packed, 1 refused, " + before + " bytes before, " + after + " bytes after.");
  EXPECT_EQ(ShownLines(), shown);

  // A batch of one more file ends in its own summary, counted afresh.
  DragAndDrop(*window_, CentreOf(*window_, *window_->txtLog), *FileDrag({junk}));
  ASSERT_TRUE(WaitUntilIdle(*window_));
  EXPECT_EQ(ShownLines().back(), "0 packed, 1 refused, 0 bytes before, 0 bytes after.");
  EXPECT_EQ(window_->windowTitle().toStdString(), caption);
}

using RepeatedDropTest = WindowTest;

TEST_F(RepeatedDropTest, ARomDroppedAgainDuringABatchIsPackedAgainAfterItsEarlierDrop) {
  // Three packs at once, so that the second drop of a.nes could run beside
  // the first if the window let it.
  Reopen(quillfold::testing::TestApackPath(), 3);
  const ScopedEnv slow("QF_TEST_APACK", "slow:40");
  const std::string a = WriteRom("a.nes", {.prg_count = 1});
  const std::string b = WriteRom("b.nes", {.prg_count = 2});
  bool dropped_again = false;
  bool a_written_before_again = false;
  QTimer watcher;
  QObject::connect(&watcher, &QTimer::timeout, [&] {
    if (dropped_again || !window_->packer().running()) return;
    dropped_again = true;
    a_written_before_again = fs::exists(roms_ / "a_k.nes");
    DragAndDrop(*window_, CentreOf(*window_, *window_->Label1), *FileDrag({a}));
  });
  watcher.start(1);
  DragAndDrop(*window_, CentreOf(*window_, *window_->txtLog), *FileDrag({a, b}));
  ASSERT_TRUE(WaitUntilIdle(*window_));
  watcher.stop();
  ASSERT_TRUE(dropped_again);
  EXPECT_FALSE(a_written_before_again) << "the second drop came after the first pack of a.nes";
  const std::vector<std::string> expected = {PackedLine(roms_ / "a_k.nes"), PackedLine(roms_ / "b_k.nes"),
                                             PackedLine(roms_ / "a_k.nes")};
  EXPECT_EQ(window_->log_lines(), expected);
  EXPECT_EQ(ShownLines().back(), "3 packed, 0 refused, " +
                                     std::to_string(2 * fs::file_size(a) + fs::file_size(b)) + " bytes before, " +
                                     std::to_string(2 * fs::file_size(roms_ / "a_k.nes") +
                                                    fs::file_size(roms_ / "b_k.nes")) +
                                     " bytes after.");
}

}  // namespace
}  // namespace quillfold::qt::testing
