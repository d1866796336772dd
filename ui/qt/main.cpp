// quillfold: the packer's window. Drop NES ROMs on it; each is packed beside
// itself as name_k.nes and the log says how it went. Files named on the
// command line (after Qt's own options, such as -platform) are packed as if
// they had been dropped. SIGTERM, SIGHUP and SIGINT close the window, and the
// program then exits with 128 + the signal.
#include <QApplication>

#include "ui/qt/end_signals.h"
#include "ui/qt/frm_main.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName("quillfold");
  QGuiApplication::setDesktopFileName("quillfold");
  quillfold::qt::frmMain window;
  const quillfold::qt::EndOnSignals ending([&window] { window.close(); });
  window.show();
  window.OpenFiles(quillfold::qt::CommandLineFiles(argc, argv));
  const int status = QApplication::exec();
  // Ended by a signal: the status says which, as it does for the CLI (the
  // window has closed, so the compressor and the work folder are gone).
  return ending.received() != 0 ? 128 + ending.received() : status;
}
