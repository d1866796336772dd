// One window per user and display: files handed over by a second start are
// queued as a drop is, after the batch that runs; a closing window takes
// none; and the real program started again, once or many times at once,
// hands its files to the first and ends.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/ui_qt/window_fixture.h"
#include "ui/qt/running_window.h"

extern char** environ;

namespace quillfold::qt::testing {
namespace {
namespace fs = std::filesystem;
using quillfold::testing::ScopedEnv;
using quillfold::testing::ScratchDir;

// HandOver from a thread of its own, as another program would; the window's
// thread handles its events meanwhile.
bool HandOverFromAnotherStart(const QString& name, const std::vector<std::string>& files) {
  std::atomic<bool> done = false;
  bool taken = false;
  std::thread other([&] {
    RunningWindow start(name);
    taken = start.HandOver(files);
    done = true;
  });
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done && std::chrono::steady_clock::now() < give_up) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  other.join();
  return taken;
}

using RunningWindowTest = WindowTest;

TEST_F(RunningWindowTest, FilesHandedOverDuringABatchAreQueuedAsADropIs) {
  const GatedCompressor gated(temp_.path());
  Reopen(gated.path());
  const QString name = QString::fromStdString(temp_ / "window.socket");
  RunningWindow running(name);
  ASSERT_FALSE(running.HandOver({})) << "no window listens yet";
  ASSERT_TRUE(running.Listen(window_.get()));

  const std::string first = WriteRom("first.nes", {.prg_count = 1});
  const std::string second = WriteRom("second.nes", {.prg_count = 1});
  const std::string third = WriteRom("third.nes", {.prg_count = 1});
  // The first pack waits at the gate while the files are handed over (from
  // the window's wait for its compressor); then the gate opens for each run.
  bool handed = false;
  bool taken = false;
  bool running_when_handed = false;
  QTimer ticker;
  QObject::connect(&ticker, &QTimer::timeout, [&] {
    if (!handed && window_->packer().running()) {
      handed = true;
      taken = HandOverFromAnotherStart(name, {second, third});
      running_when_handed = window_->packer().running();
    }
    if (handed && !gated.is_open()) gated.Open();
  });
  ticker.start(5);
  window_->OpenFiles({first});
  ASSERT_TRUE(WaitUntilIdle(*window_));
  ticker.stop();
  EXPECT_TRUE(taken);
  EXPECT_TRUE(running_when_handed) << "the files were not handed over during the batch";
  EXPECT_EQ(window_->log_lines(),
            (std::vector<std::string>{PackedLine(roms_ / "first_k.nes"), PackedLine(roms_ / "second_k.nes"),
                                      PackedLine(roms_ / "third_k.nes")}));
}

TEST_F(RunningWindowTest, AClosingWindowTakesNoFilesAndAnEndedOneIsTakenOver) {
  const QString name = QString::fromStdString(temp_ / "window.socket");
  const std::string rom = WriteRom("game.nes", {.prg_count = 1});
  {
    RunningWindow running(name);
    ASSERT_FALSE(running.HandOver({}));
    ASSERT_TRUE(running.Listen(window_.get()));
    window_->close();
    EXPECT_FALSE(HandOverFromAnotherStart(name, {rom}));
    EXPECT_TRUE(window_->log_lines().empty());
  }
  // Its start has ended: the next start finds none and listens itself.
  Reopen(quillfold::testing::TestApackPath());
  RunningWindow next(name);
  EXPECT_FALSE(next.HandOver({rom}));
  EXPECT_TRUE(next.Listen(window_.get()));
  EXPECT_TRUE(HandOverFromAnotherStart(name, {rom}));
  ASSERT_TRUE(WaitUntilIdle(*window_));
  EXPECT_EQ(window_->log_lines(), std::vector<std::string>{PackedLine(roms_ / "game_k.nes")});
}

// Runs the real program on Qt's offscreen platform with `files`, in `cwd`.
pid_t StartProgram(const std::vector<std::string>& files, const fs::path& cwd) {
  std::vector<std::string> args = {(quillfold::testing::BinDir() / "quillfold").string(), "-platform", "offscreen"};
  args.insert(args.end(), files.begin(), files.end());
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  pid_t pid = -1;
  const int failed = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return failed == 0 ? pid : -1;
}

// Waits for `pid` to end, for a minute at most; its exit status, or -1.
int ExitStatus(pid_t pid) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= give_up) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
}

bool AllPacked(const std::vector<fs::path>& outs) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    bool all = true;
    for (const fs::path& out : outs) all = all && fs::exists(out);
    if (all) return true;
    if (std::chrono::steady_clock::now() >= give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

TEST(RunningProgramTest, ASecondStartHandsItsFilesToTheFirstAndEnds) {
  const ScratchDir roms;
  const ScratchDir runtime;
  const ScratchDir temp;
  // The user's runtime folder, where the window's socket lives: this test's own.
  fs::permissions(runtime.path(), fs::perms::owner_all, fs::perm_options::replace);
  const ScopedEnv runtime_env("XDG_RUNTIME_DIR", runtime.path().string());
  const ScopedEnv temp_env("TEMP", temp.path().string());
  for (const char* name : {"a.nes", "b.nes", "c.nes"}) {
    quillfold::testing::WriteFile(roms.path() / name, quillfold::testing::MakeRom({.prg_count = 1}));
  }
  const pid_t first = StartProgram({"a.nes"}, roms.path());
  ASSERT_GT(first, 0);
  ASSERT_TRUE(AllPacked({roms.path() / "a_k.nes"}));
  // A name relative to the folder the second start runs in, and a full one.
  const pid_t second = StartProgram({"b.nes", (roms.path() / "c.nes").string()}, roms.path());
  ASSERT_GT(second, 0);
  EXPECT_EQ(ExitStatus(second), 0) << "the second start did not end";
  EXPECT_TRUE(AllPacked({roms.path() / "b_k.nes", roms.path() / "c_k.nes"}));
  // The first still runs, and ends as a signal ends it.
  ASSERT_EQ(kill(first, SIGTERM), 0);
  EXPECT_EQ(ExitStatus(first), 128 + SIGTERM);
  EXPECT_TRUE(fs::is_empty(temp.path())) << "the work folder was left behind";
}

TEST(RunningProgramTest, StartsMadeAtOnceEndInOneWindowThatPacksEveryFile) {
  const ScratchDir roms;
  const ScratchDir runtime;
  fs::permissions(runtime.path(), fs::perms::owner_all, fs::perm_options::replace);
  const ScopedEnv runtime_env("XDG_RUNTIME_DIR", runtime.path().string());
  std::vector<pid_t> starts;
  std::vector<fs::path> outs;
  for (int i = 0; i < 6; ++i) {
    const std::string name = "rom" + std::to_string(i) + ".nes";
    quillfold::testing::WriteFile(roms.path() / name, quillfold::testing::MakeRom({.prg_count = 1}));
    outs.push_back(roms.path() / ("rom" + std::to_string(i) + "_k.nes"));
  }
  for (int i = 0; i < 6; ++i) {
    starts.push_back(StartProgram({"rom" + std::to_string(i) + ".nes"}, roms.path()));
    ASSERT_GT(starts.back(), 0);
  }
  // All but one end, with status 0, once they have handed their files over.
  std::vector<pid_t> running = starts;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (running.size() > 1 && std::chrono::steady_clock::now() < give_up) {
    for (auto it = running.begin(); it != running.end();) {
      int status = 0;
      if (waitpid(*it, &status, WNOHANG) == *it) {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a start ended with status " << status;
        it = running.erase(it);
      } else {
        ++it;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(running.size(), 1u) << "starts made at once kept " << running.size() << " windows";
  EXPECT_TRUE(AllPacked(outs));
  for (const pid_t pid : running) {
    kill(pid, SIGTERM);
    EXPECT_EQ(ExitStatus(pid), 128 + SIGTERM);
  }
}

}  // namespace
}  // namespace quillfold::qt::testing
