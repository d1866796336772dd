// quillfold: the packer's window. Drop NES ROMs on it; each is packed beside
// itself as name_k.nes and the log says how it went. Files named on the
// command line (after Qt's own options, such as -platform) are packed as if
// they had been dropped; when a window is open already on this display they
// go to it instead and this start ends (see running_window.h). SIGTERM,
// SIGHUP and SIGINT close the window, and the program then exits with
// 128 + the signal.
#include <QApplication>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ui/form_texts.h"
#include "ui/qt/end_signals.h"
#include "ui/qt/frm_main.h"
#include "ui/qt/running_window.h"

#ifndef QUILLFOLD_VERSION
#define QUILLFOLD_VERSION "unknown"
#endif

namespace {

const std::string kHelp = std::string("Usage: quillfold [QT-OPTION]... [FILE|FOLDER]...\n") + quillfold::ui::kWindowHelp +
                          "\n"
                          "Qt's own options come first (-platform NAME, -display DISPLAY, ...).\n";

// --help and --version are answered before Qt starts, so they need no display.
int AnswerWithoutWindow(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const std::string_view text = arg == "--help" || arg == "-h"       ? std::string_view(kHelp)
                                  : arg == "--version" || arg == "-V" ? "quillfold " QUILLFOLD_VERSION "\n"
                                                                      : std::string_view();
    if (text.empty()) continue;
    const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
    return written && std::fflush(stdout) == 0 ? 0 : 1;
  }
  return -1;
}

// While QApplication starts: Qt ends the program with abort() when it
// finds no display to open its platform on, after a few lines of its own.
// Those become one line saying so, and status 1; what the platform says on a
// start that succeeds is passed on once it has.
class StartMessages {
 public:
  StartMessages() {
    current_ = this;
    previous_ = qInstallMessageHandler(&StartMessages::Handle);
  }
  ~StartMessages() {
    qInstallMessageHandler(previous_);
    current_ = nullptr;
    for (const Held& held : held_) {
      const QMessageLogContext context(held.file.c_str(), held.line, held.function.c_str(), held.category.c_str());
      previous_(held.type, context, held.message);
    }
  }
  StartMessages(const StartMessages&) = delete;
  StartMessages& operator=(const StartMessages&) = delete;

 private:
  struct Held {
    QtMsgType type;
    std::string file, function, category;
    int line;
    QString message;
  };

  static void Handle(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    StartMessages& self = *current_;
    if (type != QtFatalMsg) {
      self.held_.push_back({type, context.file != nullptr ? context.file : "",
                            context.function != nullptr ? context.function : "",
                            context.category != nullptr ? context.category : "", context.line, message});
      return;
    }
    const QByteArray display = qgetenv("DISPLAY");
    const QByteArray wayland = qgetenv("WAYLAND_DISPLAY");
    bool cannot_connect = false;
    for (const Held& held : self.held_) cannot_connect = cannot_connect || held.message.contains("connect to display");
    std::string line;
    if (display.isEmpty() && wayland.isEmpty()) {
      line = "quillfold: no display was found (DISPLAY and WAYLAND_DISPLAY are not set)";
    } else if (cannot_connect) {
      line = "quillfold: no display was found (cannot open display " +
             (display.isEmpty() ? wayland : display).toStdString() + ")";
    } else {
      line = "quillfold: cannot open the window: " + message.section('\n', 0, 0).toStdString();
    }
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
    std::_Exit(1);
  }

  static inline StartMessages* current_ = nullptr;
  QtMessageHandler previous_ = nullptr;
  std::vector<Held> held_;
};

// QApplication, started under StartMessages.
std::unique_ptr<QApplication> StartApplication(int& argc, char** argv) {
  const StartMessages messages;
  return std::make_unique<QApplication>(argc, argv);
}

}  // namespace

int main(int argc, char** argv) {
  if (const int answered = AnswerWithoutWindow(argc, argv); answered >= 0) return answered;
  const std::unique_ptr<QApplication> app = StartApplication(argc, argv);
  QApplication::setApplicationName("quillfold");
  QGuiApplication::setDesktopFileName("quillfold");
  const std::vector<std::string> files = quillfold::qt::CommandLineFiles(argc, argv);
  // A window of this user's is open on this display already: it takes the
  // files (named from this start's folder), and this start ends.
  quillfold::qt::RunningWindow running(quillfold::qt::RunningWindow::DefaultName());
  std::vector<std::string> full_paths;
  for (const std::string& file : files) {
    std::error_code error;
    const std::filesystem::path full = std::filesystem::absolute(file, error);
    full_paths.push_back(error ? file : full.string());
  }
  if (running.HandOver(full_paths)) return 0;
  quillfold::qt::frmMain window;
  running.Listen(&window);
  const quillfold::qt::EndOnSignals ending([&window] { window.close(); });
  window.show();
  window.OpenFiles(files);
  const int status = QApplication::exec();
  // Ended by a signal: the status says which, as it does for the CLI (the
  // window has closed, so the compressor and the work folder are gone).
  return ending.received() != 0 ? 128 + ending.received() : status;
}
