#include "ui/qt/running_window.h"

#include <QByteArray>
#include <QDir>
#include <QGuiApplication>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QStandardPaths>

#include "ui/qt/frm_main.h"

namespace quillfold::qt {
namespace {

// How long a second start waits for the running window to take its files: it
// answers from its event loop, or from its wait for a compressor.
constexpr int kAnswerTimeoutMs = 30000;
constexpr int kConnectTimeoutMs = 5000;

// A message: its length (4 bytes, most significant first), then UTF-8 full
// paths, each ended by a NUL. The answer: one byte, '1' taken, '0' not.
QByteArray Message(const std::vector<std::string>& files) {
  QByteArray body;
  for (const std::string& file : files) {
    body.append(file.data(), static_cast<qsizetype>(file.size()));
    body.append('\0');
  }
  QByteArray message(4, '\0');
  const auto size = static_cast<quint32>(body.size());
  for (int i = 0; i < 4; ++i) message[i] = static_cast<char>((size >> (8 * (3 - i))) & 0xFF);
  return message + body;
}

// The files of a complete message in `buffer`, which loses it; false while
// it is not complete yet.
bool TakeMessage(QByteArray& buffer, std::vector<std::string>& files) {
  if (buffer.size() < 4) return false;
  quint32 size = 0;
  for (int i = 0; i < 4; ++i) size = (size << 8) | static_cast<quint8>(buffer[i]);
  if (static_cast<quint64>(buffer.size()) < 4 + static_cast<quint64>(size)) return false;
  const QByteArray body = buffer.mid(4, static_cast<qsizetype>(size));
  buffer.remove(0, 4 + static_cast<qsizetype>(size));
  for (const QByteArray& file : body.split('\0')) {
    if (!file.isEmpty()) files.push_back(file.toStdString());
  }
  return true;
}

}  // namespace

QString RunningWindow::DefaultName() {
  QString display = QGuiApplication::platformName();
  const QByteArray x11 = qgetenv("DISPLAY");
  const QByteArray wayland = qgetenv("WAYLAND_DISPLAY");
  if (display == "xcb" && !x11.isEmpty()) display += "-" + QString::fromLocal8Bit(x11);
  if (display.startsWith("wayland") && !wayland.isEmpty()) display += "-" + QString::fromLocal8Bit(wayland);
  for (QChar& c : display) {
    if (!c.isLetterOrNumber() && c != '-' && c != '.' && c != ':') c = '_';
  }
  // The runtime folder is the user's own (XDG_RUNTIME_DIR, mode 0700).
  const QString folder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
  return QDir(folder.isEmpty() ? QDir::tempPath() : folder).filePath("quillfold-window-" + display);
}

RunningWindow::RunningWindow(QString name, QObject* parent)
    : QObject(parent), name_(std::move(name)), lock_(std::make_unique<QLockFile>(name_ + ".lock")) {}

RunningWindow::~RunningWindow() {
  if (lock_->isLocked()) lock_->unlock();
  if (server_ != nullptr) server_->close();
}

bool RunningWindow::HandOver(const std::vector<std::string>& files) {
  // Held until this start listens itself (or hands over): a start that
  // finds no window knows no other can open one meanwhile. A lock left by a
  // program that ended without removing it is taken over.
  if (!lock_->isLocked()) lock_->lock();
  QLocalSocket socket;
  socket.connectToServer(name_);
  if (!socket.waitForConnected(kConnectTimeoutMs)) return false;
  socket.write(Message(files));
  if (!socket.waitForBytesWritten(kAnswerTimeoutMs)) return false;
  while (socket.bytesAvailable() < 1) {
    if (!socket.waitForReadyRead(kAnswerTimeoutMs)) return false;
  }
  char answer = '0';
  socket.read(&answer, 1);
  if (answer != '1') return false;
  lock_->unlock();
  return true;
}

bool RunningWindow::Listen(frmMain* window) {
  if (!lock_->isLocked()) lock_->lock();
  window_ = window;
  server_ = new QLocalServer(this);
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  // Nothing answered there (HandOver tried under the lock): a socket left by
  // a window that ended without closing it.
  QLocalServer::removeServer(name_);
  const bool listening = server_->listen(name_);
  lock_->unlock();
  connect(server_, &QLocalServer::newConnection, this, &RunningWindow::Receive);
  return listening;
}

void RunningWindow::Receive() {
  while (QLocalSocket* socket = server_->nextPendingConnection()) {
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    auto buffer = std::make_shared<QByteArray>();
    const auto read = [this, socket, buffer] {
      buffer->append(socket->readAll());
      std::vector<std::string> files;
      if (!TakeMessage(*buffer, files)) return;
      // A window that is closing takes none: that start opens its own.
      const bool taken = window_ != nullptr && !window_->closing();
      if (taken) window_->OpenFiles(files);
      socket->write(taken ? "1" : "0");
      socket->flush();
      socket->disconnectFromServer();
    };
    connect(socket, &QLocalSocket::readyRead, this, read);
    if (socket->bytesAvailable() > 0) read();
  }
}

}  // namespace quillfold::qt
