#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <utility>

#include "engine/packer.h"

namespace quillfold::cli {

// The status line kept on a terminal during a run: drawn over itself with a
// carriage return, blanked before each log line and at the end. It is
// measured in the columns the terminal gives its characters, and never
// reaches the last column, so that the terminal never wraps it, even just
// after the terminal was made narrower.
class StatusLine {
 public:
  StatusLine(std::ostream& stream, std::function<int()> columns) : stream_(stream), columns_(std::move(columns)) {}

  // Draws the counts and the file running now.
  void Show(const BatchProgress& progress);

  // Blanks the line, to make way for a log line or at the end.
  void Clear();

  // Draws the last state again after a log line.
  void Restore();

 private:
  // The columns the line may take now, 0 for none.
  std::size_t Room() const;
  std::string Text() const;
  void Draw(const std::string& text);

  std::ostream& stream_;
  const std::function<int()> columns_;
  std::optional<BatchProgress> progress_;  // the last state shown
  std::size_t shown_ = 0;                  // columns on the terminal now
};

}  // namespace quillfold::cli
