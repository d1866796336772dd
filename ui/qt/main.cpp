// quillfold: the packer's window. Drop NES ROMs on it; each is packed beside
// itself as name_k.nes and the log says how it went. It takes no arguments
// (Qt's own options, such as -platform, still apply).
#include <QApplication>

#include "ui/qt/frm_main.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName("quillfold");
  QGuiApplication::setDesktopFileName("quillfold");
  quillfold::qt::frmMain window;
  window.show();
  return QApplication::exec();
}
