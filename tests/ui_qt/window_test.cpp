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
#include <QFont>
#include <QImage>
#include <QPalette>
#include <algorithm>
#include <filesystem>
#include <ostream>

#include "tests/ui_qt/window_fixture.h"

namespace quillfold::qt::testing {
namespace {

using FormTest = WindowTest;

TEST_F(FormTest, OpensAsDrawnWithAnEmptyLogAndTrimOff) {
  frmMain& w = *window_;
  EXPECT_EQ(w.windowTitle().toStdString(), "Quillfold r5");
  // The desktop's font, and the layout's size unless that font needs more.
  EXPECT_EQ(w.font(), QApplication::font());
  EXPECT_GE(w.width(), 307);
  EXPECT_GE(w.height(), 236);
  EXPECT_EQ(w.minimumSize(), w.size()) << "it opens at its smallest size";

  EXPECT_EQ(w.Label1->text().toStdString(), "Drag and drop on NES ROMS!  Max size = 257KB");
  EXPECT_TRUE(w.Label1->wordWrap());
  // One left margin for the label, the log and the check box; the label
  // spans what the log spans.
  EXPECT_EQ(w.Label1->pos(), QPoint(8, 0));
  EXPECT_EQ(w.Label1->width(), w.width() - 10);
  EXPECT_EQ(w.Label1->height(), std::max(13, w.Label1->heightForWidth(w.width() - 10))) << "sized to its wrapped text";

  const QRect log = w.txtLog->geometry();
  EXPECT_EQ(log.topLeft(), QPoint(8, std::max(16, w.Label1->height() + 3)));
  EXPECT_EQ(log.width(), w.width() - 10);
  EXPECT_EQ(log.height(), 193);
  EXPECT_TRUE(w.txtLog->toPlainText().isEmpty());
  EXPECT_TRUE(w.txtLog->isReadOnly());
  EXPECT_EQ(w.txtLog->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
  EXPECT_EQ(w.txtLog->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
  // A text box's sunken frame and background.
  EXPECT_EQ(w.txtLog->frameShape(), QFrame::StyledPanel);
  EXPECT_EQ(w.txtLog->frameShadow(), QFrame::Sunken);
  for (const auto group : {QPalette::Active, QPalette::Inactive}) {
    EXPECT_EQ(w.txtLog->palette().color(group, QPalette::Base),
              QApplication::palette(w.txtLog).color(group, QPalette::Base));
  }

  EXPECT_EQ(w.chkTrim->text().toStdString(), "Trim PRG to 208k (for DW2)");
  EXPECT_EQ(w.chkTrim->x(), 8);
  EXPECT_EQ(w.chkTrim->y(), log.y() + log.height() + 7);
  EXPECT_EQ(w.height() - (w.chkTrim->y() + w.chkTrim->height()), 3);
  EXPECT_EQ(w.chkTrim->height(), std::max(17, w.chkTrim->sizeHint().height()));
  EXPECT_GE(w.chkTrim->width(), 169);
  EXPECT_GE(w.chkTrim->width(), w.chkTrim->sizeHint().width()) << "the caption is cut";
  EXPECT_FALSE(w.chkTrim->isChecked());
}

// The window in a font and at a size: as it opens, sized by the user, maximized.
struct SizeCase {
  const char* name;
  int points;  // 0: the desktop's font as it is
  QSize size;  // empty: as it opens
  bool maximized;
};

void PrintTo(const SizeCase& size, std::ostream* os) { *os << size.name; }

class SizeLayoutTest : public WindowTest, public ::testing::WithParamInterface<SizeCase> {
 protected:
  void SetUp() override {
    if (GetParam().points > 0) {
      QFont font = QApplication::font();
      font.setPointSize(GetParam().points);
      QApplication::setFont(font);
      Reopen(quillfold::testing::TestApackPath());
    }
  }
  void TearDown() override {
    window_.reset();
    QApplication::setFont(desktop_font_);
  }
  const QFont desktop_font_ = QApplication::font();
};

TEST_P(SizeLayoutTest, TheLogTakesTheRoomAndTheLabelAndCheckBoxKeepTheirPlaces) {
  const SizeCase& c = GetParam();
  frmMain& w = *window_;
  EXPECT_EQ(w.font().pointSize(), QApplication::font().pointSize());
  const QSize opened = w.size();
  const QRect log0 = w.txtLog->geometry();
  const QRect trim0 = w.chkTrim->geometry();
  if (c.maximized) {
    w.showMaximized();
    QTRY_VERIFY(w.size() != opened);
  } else if (!c.size.isEmpty()) {
    w.resize(c.size);
    QCoreApplication::processEvents();
    EXPECT_EQ(w.size(), c.size.expandedTo(w.minimumSize()));
  }
  const QSize grew = w.size() - opened;
  const QRect label = w.Label1->geometry();
  const QRect log = w.txtLog->geometry();
  const QRect trim = w.chkTrim->geometry();

  EXPECT_EQ(label.topLeft(), QPoint(8, 0));
  EXPECT_EQ(label.width(), log.width());
  EXPECT_GE(label.height(), w.Label1->heightForWidth(label.width())) << "the label's text is cut";
  EXPECT_EQ(trim.size(), trim0.size());
  EXPECT_EQ(trim.x(), 8);
  EXPECT_EQ(w.height() - (trim.y() + trim.height()), opened.height() - (trim0.y() + trim0.height()));
  EXPECT_GE(trim.width(), w.chkTrim->sizeHint().width()) << "the caption is cut";

  EXPECT_EQ(log.x(), 8);
  EXPECT_EQ(log.y(), std::max(16, label.height() + 3));
  EXPECT_EQ(log.width(), log0.width() + grew.width());
  EXPECT_EQ(trim.y() - (log.y() + log.height()), 7);
  EXPECT_GE(log.height(), log0.height() + grew.height());
  if (grew.height() > 0) {
    EXPECT_GT(log.height(), log0.height()) << "the log did not grow with the window";
  }
  if (c.points > 0) {
    EXPECT_GT(opened.height(), 236) << "the larger font got no more room";
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, SizeLayoutTest,
                         ::testing::Values(SizeCase{"DesktopFontAsOpened", 0, {}, false},
                                           SizeCase{"DesktopFont640x400", 0, {640, 400}, false},
                                           SizeCase{"DesktopFontMaximized", 0, {}, true},
                                           SizeCase{"Points16AsOpened", 16, {}, false},
                                           SizeCase{"Points16At900x560", 16, {900, 560}, false},
                                           SizeCase{"Points16Maximized", 16, {}, true}),
                         [](const ::testing::TestParamInfo<SizeCase>& param_info) {
                           return std::string(param_info.param.name);
                         });

TEST_F(FormTest, FollowsAFontChangeOfTheDesktop) {
  const QSize opened = window_->size();
  QFont larger = window_->font();
  larger.setPointSize(larger.pointSize() * 2);
  window_->setFont(larger);
  QCoreApplication::processEvents();
  EXPECT_GT(window_->minimumSize().height(), opened.height());
  EXPECT_EQ(window_->size(), window_->size().expandedTo(window_->minimumSize()));
  EXPECT_GE(window_->chkTrim->width(), window_->chkTrim->sizeHint().width()) << "the caption is cut";
  EXPECT_GE(window_->chkTrim->height(), window_->chkTrim->sizeHint().height());
  EXPECT_EQ(window_->height() - (window_->chkTrim->y() + window_->chkTrim->height()), 3);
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

  const std::vector<std::string>& logged = window_->log_lines();
  ASSERT_EQ(logged.size(), files.size());
  EXPECT_EQ(ShownLines(), ThenSummary(logged));
  EXPECT_EQ(logged.back(), PackedLine(roms_ / "last_k.nes"));

  const QTextCursor caret = window_->txtLog->textCursor();
  EXPECT_TRUE(caret.atEnd());
  EXPECT_FALSE(caret.hasSelection());
  const QScrollBar* bar = window_->txtLog->verticalScrollBar();
  EXPECT_GT(bar->maximum(), 0) << "the log must be taller than its box for this test";
  EXPECT_EQ(bar->value(), bar->maximum());
}

// The pixels of `image` darker than mid grey: the text drawn on it.
int DarkPixels(const QImage& image, int from_x = 0) {
  int count = 0;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = from_x; x < image.width(); ++x) count += qGray(image.pixel(x, y)) < 96 ? 1 : 0;
  }
  return count;
}

TEST_F(LogBoxTest, AViewAtTheEndStaysAtTheEndAndEveryControlIsDrawnAtEverySize) {
  frmMain& w = *window_;
  w.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
  // Refusals (no compressor run) fill the box past its height.
  std::vector<std::string> files;
  for (int i = 0; i < 60; ++i) {
    files.push_back(roms_ / ("not a ROM, number " + std::to_string(i) + ", with a long name.nes"));
    quillfold::testing::WriteFile(files.back(), Bytes(10, 0));
  }
  DragAndDrop(w, CentreOf(w, *w.txtLog), *FileDrag(files));
  ASSERT_TRUE(WaitUntilIdle(w));
  const QSize opened = w.size();
  QScrollBar* bar = w.txtLog->verticalScrollBar();
  ASSERT_GT(bar->maximum(), 0) << "the log must be taller than its box for this test";
  ASSERT_EQ(bar->value(), bar->maximum());

  const auto expect_end_in_view_and_drawn = [&](const char* when) {
    SCOPED_TRACE(when);
    QCoreApplication::processEvents();
    EXPECT_EQ(bar->value(), bar->maximum()) << "the view left the end of the log";
    QTextCursor last = w.txtLog->textCursor();
    last.movePosition(QTextCursor::End);
    const QRect caret = w.txtLog->cursorRect(last);
    EXPECT_TRUE(w.txtLog->viewport()->rect().contains(caret)) << "the last line is out of view";
    // The check box's caption, right of its box, and the label's text are drawn.
    const QImage trim = w.chkTrim->grab().toImage();
    EXPECT_GT(DarkPixels(trim, trim.width() / 4), 100) << "the check box's caption is not drawn";
    EXPECT_GT(DarkPixels(w.Label1->grab().toImage()), 100) << "the label's text is not drawn";
  };
  w.resize(700, 500);
  expect_end_in_view_and_drawn("sized to 700x500");
  w.showMaximized();
  QTRY_VERIFY(w.isMaximized());
  expect_end_in_view_and_drawn("maximized");
  w.showNormal();
  QTRY_VERIFY(!w.isMaximized());
  expect_end_in_view_and_drawn("restored");
  w.resize(opened);
  expect_end_in_view_and_drawn("shrunk back to its opening size");

  // A view away from the end is left where it is.
  bar->setValue(0);
  w.resize(opened + QSize(0, 40));
  QCoreApplication::processEvents();
  EXPECT_EQ(bar->value(), 0);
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
  EXPECT_EQ(QApplication::clipboard()->text().toStdString(), ShownLines().back());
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
    EXPECT_EQ(window_->log_lines().back(), PackedLine(out));
  }
}

}  // namespace
}  // namespace quillfold::qt::testing
