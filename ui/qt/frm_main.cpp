#include "ui/qt/frm_main.h"

#include <algorithm>

#include <QCheckBox>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDragEnterEvent>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QLabel>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QResizeEvent>
#include <QScrollBar>
#include <QUrl>

#include "ui/form_texts.h"

namespace quillfold::qt {
namespace {

// The window's layout as it opens, in pixels at 96 dots per inch (15 twips
// to the pixel); Qt scales them with the desktop. The controls take more
// room where their text needs it in the desktop's font.
constexpr int kClientWidth = 307;
constexpr int kClientHeight = 236;
// The label, the log and the check box share one left margin; the label
// spans what the log spans.
constexpr QRect kLogArea{8, 16, 297, 193};
constexpr QRect kLabelArea{kLogArea.left(), 0, kLogArea.width(), 13};
constexpr QRect kTrimArea{kLogArea.left(), 216, 169, 17};
constexpr int kRightMargin = kClientWidth - (kLogArea.left() + kLogArea.width());
// The gaps between the controls: label to log, log to check box, check box to
// the bottom edge.
constexpr int kLabelToLog = kLogArea.top() - kLabelArea.height();
constexpr int kLogToTrim = kTrimArea.top() - (kLogArea.top() + kLogArea.height());
constexpr int kTrimToBottom = kClientHeight - (kTrimArea.top() + kTrimArea.height());
static_assert(kLabelToLog >= 0 && kLogToTrim >= 0 && kTrimToBottom >= 0);
// How often a batch lets the window handle its events between files.
constexpr auto kServiceInterval = std::chrono::milliseconds(15);

// Accepts a drag or drop that carries local files, as a copy: a file manager
// deletes the source of an accepted move. Anything else is ignored.
bool AcceptAsCopy(QDropEvent* event) {
  if (!(event->possibleActions() & Qt::CopyAction) || DroppedFiles(event->mimeData()).empty()) {
    event->ignore();
    return false;
  }
  event->setDropAction(Qt::CopyAction);
  event->accept();
  return true;
}

}  // namespace

std::vector<std::string> DroppedFiles(const QMimeData* data) {
  std::vector<std::string> files;
  if (data == nullptr || !data->hasUrls()) return files;
  for (const QUrl& url : data->urls()) {
    if (url.isLocalFile()) files.push_back(url.toLocalFile().toStdString());
  }
  return files;
}

std::vector<std::string> CommandLineFiles(int argc, const char* const* argv) {
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    if (argv[i] == nullptr || *argv[i] == '\0') continue;
    files.emplace_back(argv[i]);
  }
  return files;
}

frmMain::frmMain(quillfold::PackerOptions options, int jobs, QWidget* parent)
    : QWidget(parent),
      Label1(new QLabel(this)),
      txtLog(new QPlainTextEdit(this)),
      chkTrim(new QCheckBox(this)),
      packer_(
          [&] {
            options.jobs = std::max(1, jobs);
            return std::move(options);
          }(),
          {.on_line = [this](const std::string& msg) { ShowLogLine(msg); },
           // While apack runs, the runner blocks on it for at most its poll
           // interval at a time and then lets the window handle what is pending.
           .service_events = [this] { ServiceEvents(); },
           .trim = [this] { return chkTrim->isChecked(); },
           .on_progress = [this](const quillfold::BatchProgress& progress) { ShowProgress(progress); }}) {
  setObjectName("frmMain");
  setWindowTitle(QString::fromUtf8(ui::kFormCaption));
  setAcceptDrops(true);

  Label1->setObjectName("Label1");
  Label1->setText(QString::fromUtf8(ui::kLabel1Caption));
  Label1->setWordWrap(true);
  Label1->setAcceptDrops(true);
  Label1->installEventFilter(this);

  txtLog->setObjectName("txtLog");
  txtLog->setReadOnly(true);
  txtLog->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  txtLog->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  txtLog->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  txtLog->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // The platform's sunken text box, on its text-box background.
  txtLog->setFrameStyle(QFrame::StyledPanel | QFrame::Sunken);
  // Drops on the log box land on its viewport; the box's own text drop is never used.
  txtLog->viewport()->setAcceptDrops(true);
  txtLog->viewport()->installEventFilter(this);

  chkTrim->setObjectName("chkTrim");
  chkTrim->setText(QString::fromUtf8(ui::kChkTrimCaption));
  chkTrim->setChecked(false);

  // A TEMP that is not a folder is passed over for the system's: say so once.
  if (packer_.options().temp_dir.empty()) {
    if (const std::string notice = quillfold::TempFolderNotice(); !notice.empty()) packer_.Log(notice);
  }

  // Opens at its layout's size, which is also the smallest it takes.
  Measure();
  resize(layout_.client);
  LayOut();
}

void frmMain::Measure() {
  // Each control takes at least its place and more when its text needs it in
  // the window's font: the label its wrapped caption's height, the check box
  // its caption's width and height. What follows moves down, and the window
  // grows to hold it all.
  Layout& at = layout_;
  const QSize trim_hint = chkTrim->sizeHint();
  at.trim = QSize(std::max(kTrimArea.width(), trim_hint.width()), std::max(kTrimArea.height(), trim_hint.height()));
  const int width = std::max(kClientWidth, kTrimArea.left() + at.trim.width());
  const int label_height =
      std::max(kLabelArea.height(), Label1->heightForWidth(width - kLabelArea.left() - kRightMargin));
  const int log_top = std::max(kLogArea.top(), label_height + kLabelToLog);
  const int trim_top = std::max(kTrimArea.top(), log_top + kLogArea.height() + kLogToTrim);
  at.client = QSize(width, std::max(kClientHeight, trim_top + at.trim.height() + kTrimToBottom));
  setMinimumSize(at.client);
}

void frmMain::LayOut() {
  // The label keeps the top and the check box the bottom left corner; the
  // log takes all the room between them.
  const int inner_width = std::max(0, this->width() - kLogArea.left() - kRightMargin);
  const int label_height = std::max(kLabelArea.height(), Label1->heightForWidth(inner_width));
  Label1->setGeometry(kLabelArea.left(), 0, inner_width, label_height);
  const int log_top = std::max(kLogArea.top(), label_height + kLabelToLog);
  const int trim_top = height() - kTrimToBottom - layout_.trim.height();
  // A view at the end of the log stays at the end when the box gets shorter
  // or narrower (its lines wrap onto more).
  QScrollBar* bar = txtLog->verticalScrollBar();
  const bool at_end = bar->value() >= bar->maximum();
  txtLog->setGeometry(kLogArea.left(), log_top, inner_width, std::max(0, trim_top - kLogToTrim - log_top));
  if (at_end) bar->setValue(bar->maximum());
  chkTrim->setGeometry(kTrimArea.left(), trim_top, layout_.trim.width(), layout_.trim.height());
}

void frmMain::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  LayOut();
}

void frmMain::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // The desktop's font changed (or one was given to the window): lay out for it.
  if (event->type() == QEvent::FontChange) {
    Measure();
    resize(size().expandedTo(layout_.client));
    LayOut();
  }
}

frmMain::~frmMain() = default;

void frmMain::Form_OLEDragDrop(QDropEvent* event) {
  if (!AcceptAsCopy(event)) return;
  // The batch runs once the drop has been answered, so the file manager is not
  // kept waiting for the packs.
  QueueBatch(DroppedFiles(event->mimeData()));
}

void frmMain::OpenFiles(const std::vector<std::string>& files) {
  if (!files.empty()) QueueBatch(files);
}

void frmMain::QueueBatch(std::vector<std::string> files) {
  // A batch queued while another runs reaches the driver from inside the
  // running batch's event servicing, and the driver queues its files.
  ++pending_drops_;
  QMetaObject::invokeMethod(
      this,
      [this, files = std::move(files)] {
        --pending_drops_;
        if (packer_.cancelled()) return;  // the window is closing
        packer_.AddFiles(files);
        // A nested call only queued its files; the outer one ends the batch.
        if (!packer_.running()) EndOfBatch();
      },
      Qt::QueuedConnection);
}

void frmMain::Label1_OLEDragDrop(QDropEvent* event) { Form_OLEDragDrop(event); }

void frmMain::txtLog_OLEDragDrop(QDropEvent* event) { Form_OLEDragDrop(event); }

void frmMain::dragEnterEvent(QDragEnterEvent* event) { AcceptAsCopy(event); }

void frmMain::dragMoveEvent(QDragMoveEvent* event) { AcceptAsCopy(event); }

void frmMain::dropEvent(QDropEvent* event) { Form_OLEDragDrop(event); }

bool frmMain::eventFilter(QObject* watched, QEvent* event) {
  const bool on_label = watched == Label1;
  const bool on_log = watched == txtLog->viewport();
  if (!on_label && !on_log) return QWidget::eventFilter(watched, event);
  switch (event->type()) {
    case QEvent::DragEnter:
    case QEvent::DragMove:
      AcceptAsCopy(static_cast<QDropEvent*>(event));
      return true;
    case QEvent::DragLeave:
      return true;
    case QEvent::Drop:
      if (on_label) {
        Label1_OLEDragDrop(static_cast<QDropEvent*>(event));
      } else {
        txtLog_OLEDragDrop(static_cast<QDropEvent*>(event));
      }
      return true;
    default:
      return QWidget::eventFilter(watched, event);
  }
}

void frmMain::closeEvent(QCloseEvent* event) {
  // Ends a running compressor at once; the pack it belonged to fails without
  // writing its output, and the runner's work directory goes with the window.
  packer_.Cancel();
  event->accept();
}

void frmMain::ServiceEvents() {
  last_serviced_ = std::chrono::steady_clock::now();
  QCoreApplication::processEvents(QEventLoop::AllEvents);
}

void frmMain::ShowProgress(const quillfold::BatchProgress& progress) {
  if (!packer_.running()) return;
  setWindowTitle(QString::fromStdString(ui::ProgressCaption(progress.done, progress.total)));
}

void frmMain::EndOfBatch() {
  setWindowTitle(QString::fromUtf8(ui::kFormCaption));
  // The box (not the activity log, which holds the batch's own lines) ends
  // with the counts, in the CLI's words.
  const quillfold::BatchProgress& progress = packer_.progress();
  if (progress.total > 0) ShowLogLine(quillfold::SummaryLine(progress, packer_.options().unpack));
}

void frmMain::ShowLogLine(const std::string& msg) {
  QScrollBar* bar = txtLog->verticalScrollBar();
  const int view = bar->value();
  const bool follow = !txtLog->textCursor().hasSelection() && view >= bar->maximum();
  txtLog->appendPlainText(QString::fromStdString(msg));
  if (follow) {
    // Caret at the very end with nothing selected, which brings the newest line into view.
    txtLog->moveCursor(QTextCursor::End);
  } else {
    bar->setValue(view);
  }

  // Every file ends in a line of the log: a batch of files that need no
  // compressor (refusals, say) still lets the window repaint, take a drop or
  // a close, every few milliseconds.
  if (packer_.running() && std::chrono::steady_clock::now() - last_serviced_ >= kServiceInterval) {
    ServiceEvents();
  }
}

}  // namespace quillfold::qt
