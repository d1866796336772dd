// quillfold: the packer's window. Drop NES ROMs on it; each is packed beside
// itself as name_k.nes and the log says how it went. Files named on the
// command line (after Qt's own options, such as -platform) are packed as if
// they had been dropped. SIGTERM, SIGHUP and SIGINT close the window, and the
// program then exits with 128 + the signal.
#include <QApplication>
#include <cstdio>
#include <string_view>

#include "ui/qt/end_signals.h"
#include "ui/qt/frm_main.h"

#ifndef QUILLFOLD_VERSION
#define QUILLFOLD_VERSION "unknown"
#endif

namespace {

constexpr std::string_view kHelp =
    "Usage: quillfold [QT-OPTION]... [FILE|FOLDER]...\n"
    "Opens the packer's window. Each NES ROM dropped on it, or named here, is packed\n"
    "into a file beside it named with the suffix _k.nes; a .zip archive stands for\n"
    "the .nes files inside it, a folder for every .nes and .zip file inside it and\n"
    "its subfolders.\n"
    "\n"
    "  -h, --help     show this text and exit\n"
    "  -V, --version  show the version and exit\n"
    "\n"
    "Qt's own options come first (-platform NAME, -display DISPLAY, ...).\n";

// --help and --version are answered before Qt starts, so they need no display.
int AnswerWithoutWindow(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const std::string_view text = arg == "--help" || arg == "-h"       ? kHelp
                                  : arg == "--version" || arg == "-V" ? "quillfold " QUILLFOLD_VERSION "\n"
                                                                      : std::string_view();
    if (text.empty()) continue;
    const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
    return written && std::fflush(stdout) == 0 ? 0 : 1;
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (const int answered = AnswerWithoutWindow(argc, argv); answered >= 0) return answered;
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
