// The form as drawn, the log box (read-only, selectable, always showing its
// newest line) and the trim box deciding how the next 256 KB PRG ROM is packed.
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QLabel>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QtTest/QTest>
#include <filesystem>

#include "tests/ui_qt/window_fixture.h"

namespace quillfold::qt::testing {
namespace {

using FormTest = WindowTest;

TEST_F(FormTest, OpensAsDrawnWithAnEmptyLogAndTrimOff) {
  frmMain& w = *window_;
  EXPECT_EQ(w.windowTitle().toStdString(), "Quillfold r5");
  EXPECT_EQ(w.size(), QSize(307, 236));

  EXPECT_EQ(w.Label1->text().toStdString(), "Drag and drop on NES ROMS!  Max size = 257KB");
  EXPECT_TRUE(w.Label1->wordWrap());
  EXPECT_EQ(w.Label1->pos(), QPoint(0, 0));
  EXPECT_EQ(w.Label1->width(), 307);
  EXPECT_EQ(w.Label1->height(), w.Label1->heightForWidth(307)) << "sized to its wrapped text";

  EXPECT_EQ(w.txtLog->geometry(), QRect(8, 16, 297, 193));
  EXPECT_TRUE(w.txtLog->toPlainText().isEmpty());
  EXPECT_TRUE(w.txtLog->isReadOnly());
  EXPECT_EQ(w.txtLog->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
  EXPECT_EQ(w.txtLog->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
  EXPECT_EQ(w.txtLog->frameShape(), QFrame::NoFrame);
  for (const auto group : {QPalette::Active, QPalette::Inactive}) {
    EXPECT_EQ(w.txtLog->palette().color(group, QPalette::Base), w.palette().color(group, QPalette::Button));
  }

  EXPECT_EQ(w.chkTrim->text().toStdString(), "Trim PRG to 208k (for DW2)");
  EXPECT_EQ(w.chkTrim->pos(), QPoint(0, 216));
  EXPECT_EQ(w.chkTrim->height(), 17);
  EXPECT_GE(w.chkTrim->width(), 169);
  EXPECT_GE(w.chkTrim->width(), w.chkTrim->sizeHint().width()) << "the caption is cut";
  EXPECT_FALSE(w.chkTrim->isChecked());
}

using LogBoxTest = WindowTest;

TEST_F(LogBoxTest, EndsWithTheNewestLineInView) {
  // Many refusals (no compressor run) fill the box past its height, then a pack.
  std::vector<std::string> files;
  for (int i = 0; i < 60; ++i) {
    files.push_back(roms_ / ("short" + std::to_string(i) + ".nes"));
    quillfold::testing::WriteFile(files.back(), Bytes(10, 0));
  }
  files.push_back(WriteRom("last.nes", {.prg_count = 1}));
  DragAndDrop(*window_, CentreOf(*window_, *window_->txtLog), *FileDrag(files));
  ASSERT_TRUE(WaitUntilIdle(*window_));

  const std::vector<std::string>& logged = window_->activity_log().lines();
  ASSERT_EQ(logged.size(), files.size());
  EXPECT_EQ(ShownLines(), logged);
  EXPECT_EQ(logged.back(), PackedLine(roms_ / "last_k.nes"));

  const QTextCursor caret = window_->txtLog->textCursor();
  EXPECT_TRUE(caret.atEnd());
  EXPECT_FALSE(caret.hasSelection());
  const QScrollBar* bar = window_->txtLog->verticalScrollBar();
  EXPECT_GT(bar->maximum(), 0) << "the log must be taller than its box for this test";
  EXPECT_EQ(bar->value(), bar->maximum());
}

TEST_F(LogBoxTest, CannotBeTypedIntoButCanBeSelectedAndCopied) {
  DragAndDrop(*window_, CentreOf(*window_, *window_->Label1),
              *FileDrag({WriteRom("a.nes", {.prg_count = 1}), WriteRom("b.nes", {.prg_count = 1})}));
  ASSERT_TRUE(WaitUntilIdle(*window_));
  const QString before = window_->txtLog->toPlainText();
  ASSERT_FALSE(before.isEmpty());

  QPlainTextEdit* box = window_->txtLog;
  box->setFocus();
  QApplication::clipboard()->setText("pasted");
  QTest::keyClicks(box, "typed");
  QTest::keyClick(box, Qt::Key_Return);
  QTest::keyClick(box, Qt::Key_Backspace);
  QTest::keyClick(box, Qt::Key_Delete);
  QTest::keyClick(box, Qt::Key_V, Qt::ControlModifier);
  QTest::keyClick(box, Qt::Key_X, Qt::ControlModifier);
  EXPECT_EQ(box->toPlainText(), before);

  QTest::keyClick(box, Qt::Key_A, Qt::ControlModifier);
  QTest::keyClick(box, Qt::Key_C, Qt::ControlModifier);
  EXPECT_EQ(QApplication::clipboard()->text(), before);

  // The newest line alone, selected with the mouse from its first character to
  // its last (after a key that drops the selection: pressing inside one would start a drag).
  QTest::keyClick(box, Qt::Key_End, Qt::ControlModifier);
  QTextCursor at = box->textCursor();
  at.movePosition(QTextCursor::End);
  const QPoint end = box->cursorRect(at).center();
  at.movePosition(QTextCursor::StartOfBlock);
  const QPoint start = box->cursorRect(at).center() + QPoint(1, 0);
  QWidget* surface = box->viewport();
  const auto send_mouse = [surface](QEvent::Type type, QPoint at_point, Qt::MouseButtons held) {
    QMouseEvent event(type, at_point, surface->mapToGlobal(at_point), Qt::LeftButton, held, Qt::NoModifier);
    QApplication::sendEvent(surface, &event);
  };
  send_mouse(QEvent::MouseButtonPress, start, Qt::LeftButton);
  send_mouse(QEvent::MouseMove, end, Qt::LeftButton);
  send_mouse(QEvent::MouseButtonRelease, end, Qt::NoButton);
  QTest::keyClick(box, Qt::Key_C, Qt::ControlModifier);
  EXPECT_EQ(QApplication::clipboard()->text().toStdString(), window_->activity_log().lines().back());
}

using TrimBoxTest = WindowTest;

TEST_F(TrimBoxTest, DecidesHowTheNext256KPrgRomIsPacked) {
  const std::string rom = WriteRom("dw2.nes", {.prg_count = 16});
  const std::string out = roms_ / "dw2_k.nes";
  struct Step {
    bool trim;
    const char* tag;
    int prg_count;
  };
  const Step steps[] = {{false, "APRG", 16}, {true, "AP32", 13}, {true, "AP32", 13}, {false, "APRG", 16}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.tag);
    if (window_->chkTrim->isChecked() != step.trim) {
      QTest::mouseClick(window_->chkTrim, Qt::LeftButton, {}, window_->chkTrim->rect().center());
    }
    ASSERT_EQ(window_->chkTrim->isChecked(), step.trim);
    std::filesystem::remove(out);
    DragAndDrop(*window_, CentreOf(*window_, *window_->txtLog), *FileDrag({rom}));
    ASSERT_TRUE(WaitUntilIdle(*window_));

    ASSERT_TRUE(std::filesystem::exists(out));
    const Bytes packed = quillfold::testing::ReadFile(out);
    ASSERT_GE(packed.size(), 16u);
    EXPECT_EQ(std::string(packed.begin() + 12, packed.begin() + 16), step.tag);
    EXPECT_EQ(packed[4], step.prg_count);
    EXPECT_EQ(window_->activity_log().lines().back(), PackedLine(out));
  }
}

}  // namespace
}  // namespace quillfold::qt::testing
