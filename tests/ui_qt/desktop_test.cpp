// Desktop habits: files named on the command line are packed as if dropped,
// the end signals of a session close the window as closing does, Tab reaches
// every control, the log keeps a selection the user made, and a batch of
// files that need no compressor still lets the window work between files.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTimer>
#include <QtTest/QTest>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "tests/ui_qt/window_fixture.h"
#include "ui/qt/end_signals.h"

extern char** environ;

namespace quillfold::qt::testing {
namespace {
namespace fs = std::filesystem;
using quillfold::testing::ScopedEnv;
using quillfold::testing::ScratchDir;

TEST(CommandLineFiles, KeepsEveryNameAsGivenInItsOrderWithoutEmptyWords) {
  const char* argv[] = {"quillfold",
                        "zeta.nes",
                        "/roms/alpha.nes",
                        "",
                        "sub/../b c.nes",
                        "caf\xC3\xA9.nes",
                        "bad\xFF.nes",
                        nullptr};
  const std::vector<std::string> expected = {
      "zeta.nes", "/roms/alpha.nes", "sub/../b c.nes", "caf\xC3\xA9.nes", "bad\xFF.nes",
  };
  EXPECT_EQ(CommandLineFiles(7, argv), expected);
  EXPECT_TRUE(CommandLineFiles(1, argv).empty());
}

using OpenFilesTest = WindowTest;

TEST_F(OpenFilesTest, PacksLikeADropInTheGivenOrder) {
  const std::string zeta = WriteRom("zeta.nes", {.prg_count = 1, .chr_count = 1});
  const std::string junk = roms_ / "junk.nes";
  quillfold::testing::WriteFile(junk, Bytes(20, 0x4E));
  const std::string alpha = WriteRom("alpha.nes", {.prg_count = 2});
  window_->OpenFiles({zeta, junk, alpha});
  EXPECT_TRUE(window_->busy());
  ASSERT_TRUE(WaitUntilIdle(*window_));
  const std::vector<std::string> expected = {
      PackedLine(roms_ / "zeta_k.nes"),
      "Unable to pack " + junk,
      PackedLine(roms_ / "alpha_k.nes"),
  };
  EXPECT_EQ(window_->log_lines(), expected);
  EXPECT_EQ(ShownLines(), ThenSummary(expected));
}

// Runs the real program with `args` in `cwd`; returns its process id.
pid_t Spawn(const std::vector<std::string>& args, const fs::path& cwd) {
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const fs::path previous = fs::current_path();
  fs::current_path(cwd);
  pid_t pid = -1;
  const int failed = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  fs::current_path(previous);
  posix_spawn_file_actions_destroy(&actions);
  return failed == 0 ? pid : -1;
}

TEST(ProgramTest, PacksTheFilesAndFoldersOfItsCommandLineAndEndsCleanlyOnSignals) {
  for (const int signal_number : {SIGTERM, SIGHUP, SIGINT}) {
    SCOPED_TRACE(strsignal(signal_number));
    const ScratchDir roms;
    // The socket of the one window a display has lives in the user's
    // runtime folder: this test's own, so no other start meets this one.
    const ScratchDir runtime;
    fs::permissions(runtime.path(), fs::perms::owner_all, fs::perm_options::replace);
    const ScopedEnv runtime_env("XDG_RUNTIME_DIR", runtime.path().string());
    const ScratchDir temp;
    const ScopedEnv temp_env("TEMP", temp.path().string());
    fs::create_directory(roms.path() / "sub");
    quillfold::testing::WriteFile(roms.path() / "sub" / "one.nes", quillfold::testing::MakeRom({.prg_count = 1}));
    quillfold::testing::WriteFile(roms.path() / "two.nes", quillfold::testing::MakeRom({.prg_count = 1, .chr_count = 1}));
    // A folder named relative to the one the program starts in, and a file.
    const pid_t pid = Spawn({(quillfold::testing::BinDir() / "quillfold").string(), "-platform", "offscreen",
                             "sub", roms.path() / "two.nes"},
                            roms.path());
    ASSERT_GT(pid, 0);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!(fs::exists(roms.path() / "sub" / "one_k.nes") && fs::exists(roms.path() / "two_k.nes")) &&
           std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(fs::exists(roms.path() / "sub" / "one_k.nes"));
    EXPECT_TRUE(fs::exists(roms.path() / "two_k.nes"));
    ASSERT_EQ(kill(pid, signal_number), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // It ends by itself, cleanly, and says which signal ended it as the CLI does.
    EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 128 + signal_number);
    EXPECT_TRUE(fs::is_empty(temp.path())) << "the work folder was left behind";
  }
}

class EndSignalTest : public WindowTest, public ::testing::WithParamInterface<int> {};

TEST_P(EndSignalTest, DuringAPackEndsAsClosingDoes) {
  const ScopedEnv hang("QF_TEST_APACK", "hang");
  const ScopedEnv journal("QF_TEST_APACK_LOG", temp_ / "runs.log");
  const std::string first = WriteRom("first.nes", {.prg_count = 1, .chr_count = 1});
  const std::string second = WriteRom("second.nes", {.prg_count = 1});
  const EndOnSignals ending([this] { window_->close(); });

  int compressor = 0;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    if (quillfold::testing::ReadLines(temp_ / "runs.log").empty()) return;
    const std::vector<int> children = ChildProcesses();
    if (children.size() != 1 || compressor != 0) return;
    compressor = children.front();
    kill(getpid(), GetParam());
  });
  poll.start(5);
  QTimer::singleShot(0, [&] { DragAndDrop(*window_, CentreOf(*window_, *window_->txtLog), *FileDrag({first, second})); });
  QTimer watchdog;
  QObject::connect(&watchdog, &QTimer::timeout, [] {
    ADD_FAILURE() << "the signal did not end the pack";
    for (const int child : ChildProcesses()) kill(child, SIGKILL);
  });
  watchdog.start(std::chrono::seconds(20));
  EXPECT_EQ(QApplication::exec(), 0);
  watchdog.stop();

  ASSERT_GT(compressor, 0);
  EXPECT_FALSE(window_->isVisible());
  EXPECT_FALSE(window_->busy());
  EXPECT_EQ(kill(compressor, 0), -1);
  EXPECT_EQ(errno, ESRCH) << "the compressor is still there";
  EXPECT_FALSE(fs::exists(roms_ / "first_k.nes"));
  EXPECT_FALSE(fs::exists(roms_ / "second_k.nes"));
  EXPECT_EQ(window_->log_lines(),
            (std::vector<std::string>{"Stopped before " + first + " was packed.",
                                      "Stopped before " + second + " was packed."}));
  const std::string work_dir = window_->packer().work_dir();
  window_.reset();
  EXPECT_FALSE(work_dir.empty());
  EXPECT_FALSE(fs::exists(work_dir)) << "the work directory outlived the window";
}

INSTANTIATE_TEST_SUITE_P(Signals, EndSignalTest, ::testing::Values(SIGTERM, SIGHUP, SIGINT),
                         [](const ::testing::TestParamInfo<int>& param_info) {
                           return std::string(sigabbrev_np(param_info.param));
                         });

using KeyboardTest = WindowTest;

TEST_F(KeyboardTest, TabReachesEveryControlAndSpaceTicksTheTrimBox) {
  window_->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window_.get()));
  window_->txtLog->setFocus();
  ASSERT_TRUE(window_->txtLog->hasFocus());
  struct Step {
    Qt::Key key;
    Qt::KeyboardModifiers modifiers;
    QWidget* focus;
    bool checked;
  };
  const Step steps[] = {
      {Qt::Key_Tab, Qt::NoModifier, window_->chkTrim, false},
      {Qt::Key_Space, Qt::NoModifier, window_->chkTrim, true},
      {Qt::Key_Tab, Qt::NoModifier, window_->txtLog, true},
      {Qt::Key_Backtab, Qt::ShiftModifier, window_->chkTrim, true},
      {Qt::Key_Space, Qt::NoModifier, window_->chkTrim, false},
  };
  for (const Step& step : steps) {
    QTest::keyClick(QApplication::focusWidget(), step.key, step.modifiers);
    EXPECT_EQ(QApplication::focusWidget(), step.focus) << QTest::toString(step.key);
    EXPECT_EQ(window_->chkTrim->isChecked(), step.checked);
  }
}

TEST_F(KeyboardTest, NoKeyOnAnyControlEndsTheWindowOrItsBatch) {
  const ScopedEnv slow("QF_TEST_APACK", "slow:60");
  std::vector<std::string> roms;
  for (int i = 0; i < 12; ++i) roms.push_back(WriteRom("rom" + std::to_string(i) + ".nes", {.prg_count = 1}));
  window_->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window_.get()));
  QWidget* const log = window_->txtLog;
  QWidget* const trim = window_->chkTrim;
  struct Step {
    Qt::Key key;
    QWidget* on;
    QWidget* focus_after;
    bool checked_after;
  };
  const std::vector<Step> steps = {
      {Qt::Key_Escape, log, log, false},   {Qt::Key_Return, log, log, false}, {Qt::Key_Enter, log, log, false},
      {Qt::Key_Space, log, log, false},    {Qt::Key_Tab, log, trim, false},   {Qt::Key_Escape, trim, trim, false},
      {Qt::Key_Return, trim, trim, false}, {Qt::Key_Enter, trim, trim, false}, {Qt::Key_Space, trim, trim, true},
      {Qt::Key_Tab, trim, log, true},
  };
  DragAndDrop(*window_, CentreOf(*window_, *window_->txtLog), *FileDrag(roms));
  // One key each time the batch lets the window handle its events.
  std::size_t next = 0;
  std::size_t lines_at_last_key = 0;
  QTimer presser;
  QObject::connect(&presser, &QTimer::timeout, [&] {
    if (next >= steps.size() || !window_->busy()) return;
    const Step& step = steps[next++];
    step.on->setFocus();
    QTest::keyClick(step.on, step.key);
    // QTest::toString hands over a copy the caller frees.
    const std::unique_ptr<char[]> key_name(QTest::toString(step.key));
    const std::string where = key_name.get() + std::string(step.on == log ? " on txtLog" : " on chkTrim");
    QCoreApplication::processEvents();
    EXPECT_TRUE(window_->isVisible()) << where << " closed the window";
    EXPECT_TRUE(window_->busy()) << where << " ended the batch";
    EXPECT_EQ(QApplication::focusWidget(), step.focus_after) << where;
    EXPECT_EQ(window_->chkTrim->isChecked(), step.checked_after) << where;
    if (next == steps.size()) lines_at_last_key = window_->log_lines().size();
  });
  presser.start(5);
  ASSERT_TRUE(WaitUntilIdle(*window_));
  presser.stop();
  EXPECT_EQ(next, steps.size()) << "the batch ended before every key was pressed";
  EXPECT_LT(lines_at_last_key, roms.size()) << "the keys came after the batch";
  EXPECT_TRUE(window_->isVisible());
  ASSERT_EQ(window_->log_lines().size(), roms.size());
  for (std::size_t i = 0; i < roms.size(); ++i) {
    EXPECT_EQ(window_->log_lines()[i], PackedLine(roms_ / ("rom" + std::to_string(i) + "_k.nes")));
  }
}

using LogFollowTest = WindowTest;

TEST_F(LogFollowTest, FollowsTheEndOnlyWithoutASelectionAndWithTheViewAtTheEnd) {
  // Refused files add one line each and need no compressor; each batch ends
  // in its summary line.
  int next = 0;
  std::vector<std::string> shown;
  const auto add_lines = [&](int count) {
    std::vector<std::string> files;
    for (int i = 0; i < count; ++i) {
      files.push_back(roms_ / ("short" + std::to_string(next++) + ".nes"));
      quillfold::testing::WriteFile(files.back(), Bytes(10, 0));
    }
    DragAndDrop(*window_, CentreOf(*window_, *window_->txtLog), *FileDrag(files));
    const ::testing::AssertionResult idle = WaitUntilIdle(*window_);
    const std::vector<std::string>& logged = window_->log_lines();
    shown.insert(shown.end(), logged.end() - count, logged.end());
    shown.push_back(quillfold::SummaryLine(window_->packer().progress()));
    return idle;
  };
  QPlainTextEdit* box = window_->txtLog;
  QScrollBar* bar = box->verticalScrollBar();
  ASSERT_TRUE(add_lines(60));
  ASSERT_GT(bar->maximum(), 0);
  ASSERT_EQ(bar->value(), bar->maximum());

  // A selection at the end: kept, and the view stays.
  QTextCursor selection = box->textCursor();
  selection.setPosition(5);
  selection.setPosition(40, QTextCursor::KeepAnchor);
  box->setTextCursor(selection);
  const int view = bar->value();
  ASSERT_TRUE(add_lines(5));
  EXPECT_EQ(box->textCursor().anchor(), 5);
  EXPECT_EQ(box->textCursor().position(), 40);
  EXPECT_EQ(bar->value(), view);

  // No selection, but the view scrolled up: the view stays.
  QTextCursor caret = box->textCursor();
  caret.clearSelection();
  box->setTextCursor(caret);
  bar->setValue(3);
  ASSERT_TRUE(add_lines(5));
  EXPECT_EQ(bar->value(), 3);
  EXPECT_FALSE(box->textCursor().hasSelection());

  // Back at the end with nothing selected: it follows again.
  bar->setValue(bar->maximum());
  ASSERT_TRUE(add_lines(5));
  EXPECT_TRUE(box->textCursor().atEnd());
  EXPECT_EQ(bar->value(), bar->maximum());
  EXPECT_EQ(ShownLines(), shown);
}

class BetweenFilesTest : public WindowTest {
 protected:
  // Files the packer refuses without running a compressor.
  std::vector<std::string> NonRoms(int count) {
    std::vector<std::string> files;
    for (int i = 0; i < count; ++i) {
      files.push_back(roms_ / ("text" + std::to_string(i) + ".txt"));
      quillfold::testing::WriteFile(files.back(), Bytes(20, 'x'));
    }
    return files;
  }
  static constexpr int kFiles = 3000;
};

TEST_F(BetweenFilesTest, ADropMadeDuringABatchOfNonRomsIsPackedAfterIt) {
  const std::vector<std::string> files = NonRoms(kFiles);
  const std::string rom = WriteRom("game.nes", {.prg_count = 1});
  std::size_t lines_at_late_drop = 0;
  DropAnswer late_drop;
  DragAndDrop(*window_, CentreOf(*window_, *window_->txtLog), *FileDrag(files));
  // Fires once the window handles events again after the batch has started.
  QTimer::singleShot(0, [&] {
    lines_at_late_drop = window_->log_lines().size();
    late_drop = DragAndDrop(*window_, CentreOf(*window_, *window_->Label1), *FileDrag({rom}));
  });
  ASSERT_TRUE(WaitUntilIdle(*window_));
  EXPECT_GT(lines_at_late_drop, 0u) << "the drop came before the batch";
  EXPECT_LT(lines_at_late_drop, static_cast<std::size_t>(kFiles)) << "no events were handled during the batch";
  EXPECT_TRUE(late_drop.drop_accepted);
  const std::vector<std::string>& lines = window_->log_lines();
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kFiles) + 1);
  EXPECT_EQ(lines.front(), "Unable to pack " + files.front());
  EXPECT_EQ(lines[kFiles - 1], "Unable to pack " + files.back());
  EXPECT_EQ(lines.back(), PackedLine(roms_ / "game_k.nes"));
}

TEST_F(BetweenFilesTest, ClosingDuringABatchOfNonRomsEndsIt) {
  const std::vector<std::string> files = NonRoms(kFiles);
  std::size_t lines_at_close = 0;
  DragAndDrop(*window_, CentreOf(*window_, *window_->txtLog), *FileDrag(files));
  QTimer::singleShot(0, [&] {
    lines_at_close = window_->log_lines().size();
    window_->close();
  });
  EXPECT_EQ(QApplication::exec(), 0);
  EXPECT_FALSE(window_->busy());
  EXPECT_GT(lines_at_close, 0u) << "the close came before the batch";
  EXPECT_LT(lines_at_close, static_cast<std::size_t>(kFiles)) << "the close waited for the whole batch";
  // Every file after the close is logged as stopped, none as packed or refused.
  const std::vector<std::string>& lines = window_->log_lines();
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kFiles)) << "a file has no line";
  for (std::size_t i = lines_at_close + 1; i < lines.size(); ++i) {
    ASSERT_TRUE(lines[i].starts_with("Stopped before ")) << "file " << i << " was packed after the close: " << lines[i];
  }
}

}  // namespace
}  // namespace quillfold::qt::testing
