// One window for each user and display: a second start of quillfold (a file
// manager's "Open with" on each of several files, `quillfold FILE` from a
// shell while the window is open) hands the files it was given to the window
// that runs, where they are queued as a drop is, and ends.
//
// The running window listens on a local socket in the user's runtime folder,
// named for the display. A lock file beside it makes "is one there? else
// listen" one step, so of starts made at once exactly one keeps its window.
//
//   quillfold::qt::RunningWindow running(quillfold::qt::RunningWindow::DefaultName());
//   if (running.HandOver(files)) return 0;   // taken by the running window
//   frmMain window;
//   running.Listen(&window);
#pragma once

#include <QObject>
#include <QString>
#include <memory>
#include <string>
#include <vector>

class QLocalServer;
class QLockFile;

namespace quillfold::qt {

class frmMain;

class RunningWindow : public QObject {
  Q_OBJECT

 public:
  // The socket of this user's window on this display (the platform's, and
  // its DISPLAY or WAYLAND_DISPLAY). Needs the QGuiApplication.
  static QString DefaultName();

  // `name`: the socket's full path.
  explicit RunningWindow(QString name, QObject* parent = nullptr);
  ~RunningWindow() override;

  // Hands `files` (full paths, UTF-8) to the running window; true when it took
  // them. When it returns false, no other start can become the running window
  // until Listen (or the destructor) is called.
  bool HandOver(const std::vector<std::string>& files);
  // Listens for later starts; the files they hand over go to `window`'s
  // OpenFiles, while it is not closing. False if the socket cannot be made.
  bool Listen(frmMain* window);

 private:
  void Receive();

  QString name_;
  std::unique_ptr<QLockFile> lock_;
  QLocalServer* server_ = nullptr;
  frmMain* window_ = nullptr;
};

}  // namespace quillfold::qt
