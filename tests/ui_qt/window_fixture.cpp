/*
 * Gives the window tests their tools: a fixture that owns a shown window, builders for drag data,
 * a simulated drag and drop, and a wait that keeps Qt's events running. A test usually writes
 * ROMs, hands them to DragAndDrop, calls WaitUntilIdle and compares the log with PackedLine and
 * ThenSummary. DragAndDrop needs a window that has been shown, which Reopen takes care of.
 * ChildProcesses and GatedCompressor let a test watch or hold back the compressors.
 */
#include "tests/ui_qt/window_fixture.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDragEnterEvent>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QPlainTextEdit>
#include <QUrl>
#include <QWindow>
#include <QtTest/QTest>
#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace quillfold::qt::testing {
namespace fs = std::filesystem;

// The names are read as UTF-8 and become file URLs, as a file manager would offer them.
std::unique_ptr<QMimeData> FileDrag(const std::vector<std::string>& files) {
  auto data = std::make_unique<QMimeData>();
  QList<QUrl> urls;
  for (const std::string& file : files) urls.push_back(QUrl::fromLocalFile(QString::fromStdString(file)));
  data->setUrls(urls);
  return data;
}

std::unique_ptr<QMimeData> TextDrag(const QString& text) {
  auto data = std::make_unique<QMimeData>();
  data->setText(text);
  return data;
}

// The strings are parsed as given, so other schemes can be mixed in; an empty list gives data
// without a URL.
std::unique_ptr<QMimeData> UrlDrag(const QStringList& urls) {
  auto data = std::make_unique<QMimeData>();
  QList<QUrl> list;
  for (const QString& url : urls) list.push_back(QUrl(url));
  data->setUrls(list);
  return data;
}

// The events are sent synchronously, so `data` has to live just until the call returns and may be
// a temporary. They go to the platform window, which leaves finding the widget under `where` to
// Qt.
DropAnswer DragAndDrop(frmMain& window, QPoint where, const QMimeData& data,
                       Qt::KeyboardModifiers modifiers) {
  QWindow* platform_window = window.windowHandle();
  EXPECT_NE(platform_window, nullptr) << "the window must be shown first";
  if (platform_window == nullptr) return {};
  const Qt::DropActions offered = Qt::CopyAction | Qt::MoveAction | Qt::LinkAction;
  DropAnswer answer;
  // As Qt delivers a platform drag: an enter, then a move whose answer the
  // file manager sees, then the drop.
  QDragEnterEvent enter(where, offered, &data, Qt::LeftButton, modifiers);
  QCoreApplication::sendEvent(platform_window, &enter);
  QDragMoveEvent move(where, offered, &data, Qt::LeftButton, modifiers);
  QCoreApplication::sendEvent(platform_window, &move);
  // Accepting the enter but refusing the move counts as a refused drag. The drop is sent either
  // way and reported separately.
  answer.drag_accepted = enter.isAccepted() && move.isAccepted();
  QDropEvent drop(QPointF(where), offered, &data, Qt::LeftButton, modifiers);
  QCoreApplication::sendEvent(platform_window, &drop);
  answer.drop_accepted = drop.isAccepted();
  answer.action = drop.dropAction();
  return answer;
}

// The window must be an ancestor of the widget. A 100 by 40 widget at (10, 20) has its centre at
// (49, 19), which gives (59, 39).
QPoint CentreOf(const frmMain& window, const QWidget& widget) {
  return widget.mapTo(&window, widget.rect().center());
}

::testing::AssertionResult WaitUntilIdle(frmMain& window, std::chrono::milliseconds deadline) {
  const auto give_up = std::chrono::steady_clock::now() + deadline;
  while (window.busy() && std::chrono::steady_clock::now() < give_up) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  if (!window.busy()) {
    // One more round delivers events that the end of the batch left in the queue.
    QCoreApplication::processEvents();
    return ::testing::AssertionSuccess();
  }
  // Closing ends the compressor, so the batch returns and the test goes on to fail.
  window.close();
  while (window.busy()) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  return ::testing::AssertionFailure() << "the window was still busy after " << deadline.count() << " ms";
}

// Writes a shell script that waits for the gate file, removes it and then becomes the test
// compressor. A later run therefore waits for a new Open.
GatedCompressor::GatedCompressor(const fs::path& folder)
    : script_(folder / "gated-apack"), gate_(folder / "gate") {
  std::ofstream script(script_);
  script << "#!/bin/sh\n"
         << "while [ ! -e '" << gate_ << "' ]; do sleep 0.005; done\n"
         << "rm -f '" << gate_ << "'\n"
         << "exec '" << quillfold::testing::TestApackPath() << "' \"$@\"\n";
  // Closed first, so that the text is written out and the script is not still open for writing
  // when it is run.
  script.close();
  fs::permissions(script_, fs::perms::owner_all);
}

void GatedCompressor::Open() const { std::ofstream{gate_}; }

bool GatedCompressor::is_open() const { return fs::exists(gate_); }

// Lists the direct children of this process from /proc, including ended ones not yet reaped. If
// /proc cannot be opened the list is empty.
std::vector<int> ChildProcesses() {
  std::vector<int> children;
  const pid_t self = getpid();
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator("/proc", ignored)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    // A process can end between the listing and this read, so a failed read is skipped.
    if (!std::getline(stat, line)) continue;
    // pid (comm) state ppid ...: comm may hold spaces and parentheses.
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    // For "812 (a (b) c) S 700" the last parenthesis ends the name, leaving S as the state and 700
    // as the parent.
    if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == self) {
      children.push_back(std::stoi(name));
    }
  }
  return children;
}

WindowTest::WindowTest() { Reopen(quillfold::testing::TestApackPath()); }

void WindowTest::Reopen(const std::string& apack, int jobs) {
  // The old window is destroyed before the new one is built; the assignment alone would have both
  // alive for a moment.
  window_.reset();
  window_ = std::make_unique<frmMain>(quillfold::PackerOptions{
                                          .temp_dir = temp_.path().string(),
                                          .apack = apack,
                                      },
                                      jobs);
  window_->show();
  EXPECT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
}

// The body runs before the members are destroyed, so the window goes while the scratch folders
// still exist.
WindowTest::~WindowTest() { window_.reset(); }

std::string WindowTest::WriteRom(const std::string& name, const RomShape& shape) {
  const std::string path = roms_ / name;
  quillfold::testing::WriteFile(path, quillfold::testing::MakeRom(shape));
  return path;
}

std::vector<std::string> WindowTest::ShownLines() const {
  std::vector<std::string> lines;
  const QString text = window_->txtLog->toPlainText();
  // Splitting an empty text would give one empty line instead of none.
  if (text.isEmpty()) return lines;
  for (const QString& line : text.split('\n')) lines.push_back(line.toStdString());
  return lines;
}

// The progress is read at the time of the call, so call this once the batch has ended.
std::vector<std::string> WindowTest::ThenSummary(std::vector<std::string> lines) const {
  lines.push_back(quillfold::SummaryLine(window_->packer().progress()));
  return lines;
}

// The file must exist, since file_size throws otherwise; the line is thus compared with the real
// size on disk.
std::string WindowTest::PackedLine(const std::string& out) {
  return "Compressed NES file " + out + " down to " + std::to_string(fs::file_size(out)) + " bytes.";
}

}  // namespace quillfold::qt::testing
