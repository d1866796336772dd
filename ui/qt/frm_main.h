// frmMain: the program's one window. It turns file drops, the trim box and the
// log box into calls on the packing engine and shows the activity log; the
// packing itself is all in engine/.
#pragma once

#include <QSize>
#include <QWidget>
#include <chrono>
#include <string>
#include <vector>

#include "engine/packer.h"

class QCheckBox;
class QDropEvent;
class QLabel;
class QMimeData;
class QPlainTextEdit;

namespace quillfold::qt {

// The local files a drag carries, as UTF-8 paths in the order it lists them.
// Anything that is not a local file (web addresses, plain text) is left out.
std::vector<std::string> DroppedFiles(const QMimeData* data);

// The files named on the command line (after QApplication has taken its own
// options out), as given, empty words left out. The packer takes a relative
// name from the current folder before the batch leaves it for the program's own.
std::vector<std::string> CommandLineFiles(int argc, const char* const* argv);

class frmMain : public QWidget {
  Q_OBJECT

 public:
  // `options` says where the work directory goes and which program is run as
  // apack (empty: the defaults); `jobs` packs run at once (1: one after
  // another) in place of its own count. Files and folders dropped while they
  // run are queued, and the log reads in drop order. Closing the window
  // cancels the batch.
  explicit frmMain(quillfold::PackerOptions options = {}, int jobs = quillfold::Packer::DefaultJobs(),
                   QWidget* parent = nullptr);
  ~frmMain() override;

  // The controls: the label, the log box and the trim box.
  QLabel* const Label1;
  QPlainTextEdit* const txtLog;
  QCheckBox* const chkTrim;

  // The drop handlers. A drop that carries local files is accepted as a copy
  // and its files go to the packer as soon as the drop itself has been
  // answered; a drop without files is ignored (not accepted).
  void Form_OLEDragDrop(QDropEvent* event);
  void Label1_OLEDragDrop(QDropEvent* event);
  void txtLog_OLEDragDrop(QDropEvent* event);

  // Packs `files` (UTF-8 paths) as if they had been dropped on the window:
  // the batch starts once the event loop runs.
  void OpenFiles(const std::vector<std::string>& files);

  // True from an accepted drop until its files, and all queued behind them,
  // have been packed.
  bool busy() const { return pending_drops_ > 0 || packer_.running(); }
  // True once the window has been closed (its batch is being cancelled).
  bool closing() const { return packer_.cancelled(); }

  // The activity log's lines, in order.
  const std::vector<std::string>& log_lines() const { return packer_.lines(); }
  const quillfold::Packer& packer() const { return packer_; }

 protected:
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dragMoveEvent(QDragMoveEvent* event) override;
  void dropEvent(QDropEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  // The log sink: `msg` becomes the log box's last line. While the user has
  // nothing selected and the view is at the end, the caret goes after it and
  // the view follows; otherwise selection and view stay where they are.
  void ShowLogLine(const std::string& msg);
  // Queues `files` for the packer, to be packed from the event loop.
  void QueueBatch(std::vector<std::string> files);
  // The caption follows a running batch: "Quillfold r5 — done/total".
  void ShowProgress(const quillfold::BatchProgress& progress);
  // The caption comes back, and the log box gains the batch's summary line.
  void EndOfBatch();
  // Lets the window handle what is pending, while a compressor runs and between files.
  void ServiceEvents();
  // The size the window opens at (and its smallest) for its font.
  void Measure();
  // Places the controls in the window as it is now.
  void LayOut();

  struct Layout {
    QSize client;  // the opening and smallest size
    QSize trim;    // the check box's size
  };
  Layout layout_;

  std::chrono::steady_clock::time_point last_serviced_{};

  quillfold::Packer packer_;
  int pending_drops_ = 0;
};

}  // namespace quillfold::qt
