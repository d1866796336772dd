// quillfold_window_snapshot [--size WxH] OUT.png ROM...: a tool for
// scripts/screenshot.sh, not a test. Opens the real window (sized WxH when asked, as a user would drag its
// frame), drops the ROMs (or folders) on its log box as a file manager would, waits
// for the packs (with the apack found beside this program, as the window
// finds it) and saves what the screen shows of the window, its frame
// included when a window manager draws one. scripts/screenshot.sh runs it
// under Xvfb.
#include <QApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QMimeData>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QScreen>
#include <QUrl>
#include <QWindow>
#include <QtTest/QTest>
#include <cstdio>

#include "ui/qt/frm_main.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QStringList args = QCoreApplication::arguments();
  QSize size;
  if (args.size() > 2 && args[1] == "--size") {
    const QStringList wh = args[2].split('x');
    if (wh.size() == 2) size = QSize(wh[0].toInt(), wh[1].toInt());
    args.remove(1, 2);
  }
  if (args.size() < 3) {
    std::fprintf(stderr, "usage: quillfold_window_snapshot [--size WxH] OUT.png ROM...\n");
    return 2;
  }
  quillfold::qt::frmMain window;
  if (size.isValid()) window.resize(size);
  window.show();
  if (!QTest::qWaitForWindowExposed(&window)) {
    std::fprintf(stderr, "quillfold_window_snapshot: the window was not shown\n");
    return 1;
  }

  QMimeData data;
  QList<QUrl> urls;
  for (qsizetype i = 2; i < args.size(); ++i) urls.push_back(QUrl::fromLocalFile(QFileInfo(args[i]).absoluteFilePath()));
  data.setUrls(urls);
  const QPoint where = window.txtLog->geometry().center();
  QDragEnterEvent enter(where, Qt::CopyAction | Qt::MoveAction, &data, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(window.windowHandle(), &enter);
  QDropEvent drop(QPointF(where), Qt::CopyAction | Qt::MoveAction, &data, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(window.windowHandle(), &drop);
  if (!drop.isAccepted()) {
    std::fprintf(stderr, "quillfold_window_snapshot: the drop was not accepted\n");
    return 1;
  }
  while (window.busy()) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  // Let the window manager and the window finish drawing.
  QTest::qWait(500);

  QPixmap shot;
  if (QGuiApplication::platformName() == "xcb") {
    const QRect frame = window.frameGeometry();
    shot = window.screen()->grabWindow(0, frame.x(), frame.y(), frame.width(), frame.height());
  } else {
    shot = window.grab();
  }
  if (!shot.save(args[1], "PNG")) {
    std::fprintf(stderr, "quillfold_window_snapshot: cannot write %s\n", qPrintable(args[1]));
    return 1;
  }
  for (const std::string& line : window.log_lines()) std::printf("%s\n", line.c_str());
  return 0;
}
