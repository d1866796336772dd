// A TEMP that is not a folder: the window says so once, in its log, and packs
// in the system's temporary folder instead.
#include <QPlainTextEdit>

#include "tests/ui_qt/window_fixture.h"

namespace quillfold::qt::testing {
namespace {

using TempNoticeTest = WindowTest;

TEST_F(TempNoticeTest, ATempThatIsNotAFolderIsNamedInTheLogAndPackingGoesOn) {
  const std::string missing = (temp_.path() / "gone").string();
  const std::string rom = WriteRom("game.nes", {.prg_count = 1});
  {
    const quillfold::testing::ScopedEnv temp("TEMP", missing);
    frmMain window({.apack = quillfold::testing::TestApackPath()}, 1);
    window.OpenFiles({rom});
    ASSERT_TRUE(WaitUntilIdle(window));
    const QStringList lines = window.txtLog->toPlainText().split('\n');
    // The notice, the file's line and the batch's summary.
    ASSERT_EQ(lines.size(), 3) << window.txtLog->toPlainText().toStdString();
    EXPECT_EQ(lines[0].toStdString(),
              "TEMP is set to " + missing + ", which is not a folder; work files go to /tmp instead.");
    EXPECT_TRUE(lines[1].startsWith("Compressed NES file ")) << lines[1].toStdString();
    EXPECT_TRUE(lines[2].startsWith("1 packed, 0 refused, ")) << lines[2].toStdString();
  }
  // A TEMP that is a folder gives no such line.
  const quillfold::testing::ScopedEnv temp("TEMP", temp_.path().string());
  const frmMain window({.apack = quillfold::testing::TestApackPath()}, 1);
  EXPECT_TRUE(window.txtLog->toPlainText().isEmpty());
}

}  // namespace
}  // namespace quillfold::qt::testing
