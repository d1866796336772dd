// Collections: a dropped folder packs the ROMs inside it and its subfolders,
// several packs run at once with the log and the packed bytes as one at a
// time gives them, and closing ends every running compressor.
#include <QApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QTimer>
#include <csignal>
#include <filesystem>
#include <map>

#include "engine/batch.h"
#include "tests/support/zip_writer.h"
#include "tests/ui_qt/window_fixture.h"

namespace quillfold::qt::testing {
namespace {
namespace fs = std::filesystem;
using quillfold::testing::ScopedEnv;

class CollectionTest : public WindowTest {
 protected:
  // A folder tree under `root`: ROMs in nested folders, a zip archive of ROMs,
  // an empty folder, a packed ROM of ours, a text file and a link back up the
  // tree (not followed).
  void MakeTree(const fs::path& root) {
    fs::create_directories(root / "set" / "a");
    fs::create_directories(root / "set" / "b");
    fs::create_directories(root / "set" / "empty");
    const auto rom = [](const fs::path& path, const quillfold::testing::RomShape& shape) {
      quillfold::testing::WriteFile(path, quillfold::testing::MakeRom(shape));
    };
    rom(root / "set" / "a" / "zeta.nes", {.prg_count = 1, .chr_count = 1});
    rom(root / "set" / "a" / "Alpha.NES", {.prg_count = 2});
    rom(root / "set" / "b" / "c.nes", {.prg_count = 16});
    rom(root / "set" / "top.nes", {.prg_count = 1});
    rom(root / "single.nes", {.prg_count = 4, .chr_count = 2});
    quillfold::testing::WriteFile(root / "set" / "a" / "old_k.nes", quillfold::testing::EarlierPackedRom(40, 'k'));
    quillfold::testing::WriteFile(
        root / "set" / "b" / "games.zip",
        quillfold::testing::MakeZip({{"inner/z.nes", quillfold::testing::MakeRom({.prg_count = 1, .chr_count = 2})}}));
    quillfold::testing::WriteFile(root / "set" / "notes.txt", Bytes(40, 't'));
    fs::create_directory_symlink(root / "set", root / "set" / "b" / "loop");
  }

  // Drops the tree's folder and its single file on a window packing `jobs`
  // at once; returns the log with `root` written as ROOT, and the packed files.
  std::pair<std::vector<std::string>, std::map<std::string, Bytes>> PackTree(const fs::path& root, int jobs) {
    MakeTree(root);
    Reopen(quillfold::testing::TestApackPath(), jobs);
    DragAndDrop(*window_, CentreOf(*window_, *window_->txtLog),
                *FileDrag({(root / "set").string(), (root / "single.nes").string()}));
    EXPECT_TRUE(WaitUntilIdle(*window_));
    std::vector<std::string> lines;
    for (std::string line : window_->log_lines()) {
      for (std::size_t at; (at = line.find(root.string())) != std::string::npos;) {
        line.replace(at, root.string().size(), "ROOT");
      }
      lines.push_back(line);
    }
    std::map<std::string, Bytes> packed;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
      const std::string name = it->path().filename().string();
      if (name.ends_with("_k.nes") && name != "old_k.nes") {
        packed[fs::relative(it->path(), root).string()] = quillfold::testing::ReadFile(it->path());
      }
    }
    return {lines, packed};
  }
};

TEST_F(CollectionTest, AFolderPacksItsRomsAndManyPacksAtOnceLogAsOneAtATime) {
  const auto [one_lines, one_packed] = PackTree(roms_ / "one", 1);
  const auto [many_lines, many_packed] = PackTree(roms_ / "many", 4);

  const std::vector<std::string> packed_names = {"set/a/Alpha_k.nes", "set/a/zeta_k.nes", "set/b/c_k.nes",
                                                 "set/b/z_k.nes", "set/top_k.nes", "single_k.nes"};
  std::vector<std::string> names;
  for (const auto& [name, bytes] : one_packed) names.push_back(name);
  EXPECT_EQ(names, packed_names);
  // Sorted order inside the folder, the single file after it.
  std::vector<std::string> results;
  for (const std::string& line : one_lines) {
    if (line.starts_with("Compressed NES file ")) results.push_back(line.substr(20, line.find(" down to") - 20));
  }
  EXPECT_EQ(results, (std::vector<std::string>{"ROOT/set/a/Alpha_k.nes", "ROOT/set/a/zeta_k.nes",
                                               "ROOT/set/b/c_k.nes", "ROOT/set/b/z_k.nes", "ROOT/set/top_k.nes",
                                               "ROOT/single_k.nes"}));
  EXPECT_EQ(many_lines, one_lines);
  EXPECT_TRUE(many_packed == one_packed) << "the packed bytes differ with four packs at once";
  EXPECT_EQ(ShownLines(), ThenSummary(window_->log_lines()));
}

TEST_F(CollectionTest, ClosingEndsEveryRunningCompressorAndLeavesNoWorkFolder) {
  const ScopedEnv hang("QF_TEST_APACK", "hang");
  constexpr int kJobs = 3;
  Reopen(quillfold::testing::TestApackPath(), kJobs);
  std::vector<std::string> files;
  for (int i = 0; i < 6; ++i) files.push_back(WriteRom("rom" + std::to_string(i) + ".nes", {.prg_count = 1}));

  std::vector<int> compressors;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    const std::vector<int> children = ChildProcesses();
    if (!compressors.empty() || children.size() < static_cast<std::size_t>(kJobs)) return;
    compressors = children;
    window_->close();
  });
  poll.start(5);
  QTimer::singleShot(0, [&] { DragAndDrop(*window_, CentreOf(*window_, *window_->txtLog), *FileDrag(files)); });
  QTimer watchdog;
  QObject::connect(&watchdog, &QTimer::timeout, [] {
    ADD_FAILURE() << "closing did not end the packs";
    for (const int child : ChildProcesses()) kill(child, SIGKILL);
  });
  watchdog.start(std::chrono::seconds(20));
  EXPECT_EQ(QApplication::exec(), 0);
  watchdog.stop();

  ASSERT_EQ(compressors.size(), static_cast<std::size_t>(kJobs)) << "the packs did not run at once";
  EXPECT_FALSE(window_->busy());
  for (const int compressor : compressors) EXPECT_NE(kill(compressor, 0), 0) << "compressor " << compressor << " still runs";
  EXPECT_TRUE(ChildProcesses().empty());
  for (const std::string& file : files) EXPECT_FALSE(fs::exists(OutputPath(file)));
  window_.reset();
  EXPECT_TRUE(fs::is_empty(temp_.path())) << "a work folder was left behind";
}

}  // namespace
}  // namespace quillfold::qt::testing
