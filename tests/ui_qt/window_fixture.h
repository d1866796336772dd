// What the window tests share: a real frmMain packing with the test compressor
// into a scratch folder, drags delivered the way the platform delivers them,
// and a look at the compressor processes the window has running.
#pragma once

#include <gtest/gtest.h>

#include <QMimeData>
#include <QPoint>
#include <QStringList>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/support.h"
#include "ui/qt/frm_main.h"

namespace quillfold::qt::testing {

using quillfold::testing::Bytes;
using quillfold::testing::RomShape;

// A drag's content: file URLs for `files` and, when given, plain text.
std::unique_ptr<QMimeData> FileDrag(const std::vector<std::string>& files);
std::unique_ptr<QMimeData> TextDrag(const QString& text);
std::unique_ptr<QMimeData> UrlDrag(const QStringList& urls);

// How the window answered: to the drag moving over it, and to the drop.
struct DropAnswer {
  bool drag_accepted = false;
  bool drop_accepted = false;
  Qt::DropAction action = Qt::IgnoreAction;
};

// Drags `data` into the window at `where` (window coordinates) and drops it
// there, through the window's platform window as a file manager's drag
// arrives. `modifiers` picks the action the drag proposes (Shift: move).
DropAnswer DragAndDrop(frmMain& window, QPoint where, const QMimeData& data,
                       Qt::KeyboardModifiers modifiers = Qt::NoModifier);

// The centre of `widget` in the window's coordinates.
QPoint CentreOf(const frmMain& window, const QWidget& widget);

// Services events until the window has packed everything it was given.
// Should that take longer than `deadline`, the window is closed (which ends
// its compressor) and the wait fails, so that a window that stopped working
// fails its test at once instead of hanging it.
::testing::AssertionResult WaitUntilIdle(frmMain& window,
                                         std::chrono::milliseconds deadline = std::chrono::seconds(20));

// A compressor that waits at a gate: each run blocks until the gate is
// opened, then packs as the test compressor does and closes the gate behind it.
class GatedCompressor {
 public:
  explicit GatedCompressor(const std::filesystem::path& folder);
  const std::string& path() const { return script_; }
  void Open() const;
  bool is_open() const;

 private:
  std::string script_;
  std::string gate_;
};

// Process ids of this process's children (the compressors it is running, or
// has not yet reaped).
std::vector<int> ChildProcesses();

class WindowTest : public ::testing::Test {
 protected:
  WindowTest();
  ~WindowTest() override;

  // Replaces the window by one that runs `apack` as its compressor, `jobs`
  // packs at once. The tests open it with one, as the window packs on a
  // single core; those of several packs at once ask for more.
  void Reopen(const std::string& apack, int jobs = 1);

  // Writes a ROM into the scratch folder and returns its path.
  std::string WriteRom(const std::string& name, const RomShape& shape);
  // The lines the window's log box shows.
  std::vector<std::string> ShownLines() const;
  // `lines` followed by the summary line with which the log box ends the
  // batch the window ran last.
  std::vector<std::string> ThenSummary(std::vector<std::string> lines) const;
  // The result line the batch logs for a file packed into `out`.
  static std::string PackedLine(const std::string& out);

  quillfold::testing::ScratchDir roms_;
  quillfold::testing::ScratchDir temp_;
  std::unique_ptr<frmMain> window_;
};

}  // namespace quillfold::qt::testing
