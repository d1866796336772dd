// Ending the window on SIGTERM, SIGHUP and SIGINT as closing it does: the
// compressor is ended and the work folder removed, where the default action
// of these signals would leave both behind.
//
//   quillfold::qt::EndOnSignals ending([&window] { window.close(); });
//   const int status = QApplication::exec();
//   return ending.received() != 0 ? 128 + ending.received() : status;
#pragma once

#include <QObject>
#include <functional>

class QSocketNotifier;

namespace quillfold::qt {

class EndOnSignals : public QObject {
  Q_OBJECT

 public:
  // From now on each of the signals runs `end` from the event loop (a nested
  // one too, such as the runner's while it waits for a compressor). One at a
  // time: the previous handlers come back on destruction.
  explicit EndOnSignals(std::function<void()> end, QObject* parent = nullptr);
  ~EndOnSignals() override;

  // The first of the signals that arrived, 0 while none has. A program that
  // ended on it exits with 128 + that number, as the default action of the
  // signal would have a shell report it.
  int received() const { return received_; }

 private:
  std::function<void()> end_;
  int received_ = 0;
  QSocketNotifier* notifier_ = nullptr;
};

}  // namespace quillfold::qt
