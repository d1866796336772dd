// Drops: files dropped on the bare window, its label, its log box or over the
// trim box all start the same batch, in the order the drop lists them; a drop
// is always taken as a copy; a drag without local files is not accepted.
#include <QCheckBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <filesystem>

#include "tests/ui_qt/window_fixture.h"

namespace quillfold::qt::testing {
namespace {

struct Target {
  const char* name;
  // Where the drop is released, in window coordinates.
  QPoint (*where)(const frmMain& window);
};

const Target kTargets[] = {
    {"BareWindow", [](const frmMain&) { return QPoint(250, 225); }},
    {"Label1", [](const frmMain& w) { return CentreOf(w, *w.Label1); }},
    {"txtLog", [](const frmMain& w) { return CentreOf(w, *w.txtLog); }},
    {"OverChkTrim", [](const frmMain& w) { return CentreOf(w, *w.chkTrim); }},
};

void PrintTo(const Target& target, std::ostream* out) { *out << target.name; }

class DropTargetTest : public WindowTest, public ::testing::WithParamInterface<Target> {};

TEST_P(DropTargetTest, FilesStartOneBatchInDropOrder) {
  const QPoint where = GetParam().where(*window_);
  if (std::string(GetParam().name) == "BareWindow") {
    ASSERT_EQ(window_->childAt(where), nullptr) << "the point must be on the window's own surface";
  }
  // Names against alphabetical order, and a file the packer refuses in the middle.
  const std::string zeta = WriteRom("zeta.nes", {.prg_count = 1, .chr_count = 1});
  const std::string junk = roms_ / "junk.nes";
  quillfold::testing::WriteFile(junk, Bytes(20, 0x4E));
  const std::string alpha = WriteRom("alpha.nes", {.prg_count = 2});

  // Shift makes the drag propose a move: the window must still take a copy.
  const DropAnswer answer =
      DragAndDrop(*window_, where, *FileDrag({zeta, junk, alpha}), Qt::ShiftModifier);
  EXPECT_TRUE(answer.drag_accepted);
  EXPECT_TRUE(answer.drop_accepted);
  EXPECT_EQ(answer.action, Qt::CopyAction);
  EXPECT_TRUE(window_->busy()) << "the batch starts once the drop has been answered";
  ASSERT_TRUE(WaitUntilIdle(*window_));

  const std::vector<std::string> expected = {
      PackedLine(roms_ / "zeta_k.nes"),
      "Unable to pack " + junk,
      PackedLine(roms_ / "alpha_k.nes"),
  };
  EXPECT_EQ(window_->log_lines(), expected);
  EXPECT_EQ(ShownLines(), ThenSummary(expected));
}

TEST_P(DropTargetTest, DragsWithoutLocalFilesAreNotAccepted) {
  const QPoint where = GetParam().where(*window_);
  const std::string rom = WriteRom("game.nes", {.prg_count = 1});
  const std::unique_ptr<QMimeData> drags[] = {
      TextDrag(QString::fromStdString(rom)),
      UrlDrag({"https://example.org/game.nes", "ftp://example.org/other.nes"}),
      UrlDrag({}),
  };
  for (const auto& data : drags) {
    SCOPED_TRACE(data->formats().join(",").toStdString());
    const DropAnswer answer = DragAndDrop(*window_, where, *data);
    EXPECT_FALSE(answer.drag_accepted);
    EXPECT_FALSE(answer.drop_accepted);
    EXPECT_FALSE(window_->busy());
  }
  ASSERT_TRUE(WaitUntilIdle(*window_));
  EXPECT_TRUE(window_->log_lines().empty());
  EXPECT_TRUE(window_->txtLog->toPlainText().isEmpty());
  EXPECT_FALSE(std::filesystem::exists(roms_ / "game_k.nes"));
}

TEST_P(DropTargetTest, OnlyTheLocalFilesOfAMixedDropArePacked) {
  const std::string rom = WriteRom("game.nes", {.prg_count = 1});
  auto data = UrlDrag({"https://example.org/a.nes", QUrl::fromLocalFile(QString::fromStdString(rom)).toString(),
                       "mailto:someone@example.org"});
  data->setText("some text");
  const DropAnswer answer = DragAndDrop(*window_, GetParam().where(*window_), *data);
  EXPECT_TRUE(answer.drop_accepted);
  ASSERT_TRUE(WaitUntilIdle(*window_));
  EXPECT_EQ(window_->log_lines(), std::vector<std::string>{PackedLine(roms_ / "game_k.nes")});
}

INSTANTIATE_TEST_SUITE_P(Targets, DropTargetTest, ::testing::ValuesIn(kTargets),
                         [](const ::testing::TestParamInfo<Target>& target) { return std::string(target.param.name); });

TEST(DroppedFiles, KeepsLocalFilesInOrderAsUtf8) {
  const std::string odd = "/roms/caf\xC3\xA9 & \xE3\x82\xB2\xE3\x83\xBC\xE3\x83\xA0 (v1.1).nes";
  const auto data = UrlDrag({QUrl::fromLocalFile(QString::fromStdString(odd)).toString(),
                             "https://example.org/x.nes", "file:///roms/b%20c.nes"});
  EXPECT_EQ(DroppedFiles(data.get()), (std::vector<std::string>{odd, "/roms/b c.nes"}));
  EXPECT_TRUE(DroppedFiles(nullptr).empty());
}

}  // namespace
}  // namespace quillfold::qt::testing
