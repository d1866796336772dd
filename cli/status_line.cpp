#include "cli/status_line.h"

#include <algorithm>

#include "cli/text.h"

namespace quillfold::cli {

void StatusLine::Show(const BatchProgress& progress) {
  progress_ = progress;
  Draw(Text());
}

void StatusLine::Clear() {
  if (shown_ == 0) return;
  Draw("");
}

void StatusLine::Restore() {
  if (progress_) Draw(Text());
}

std::size_t StatusLine::Room() const {
  const int columns = columns_ ? columns_() : 0;
  return columns > 1 ? static_cast<std::size_t>(columns - 1) : 0;
}

std::string StatusLine::Text() const {
  const std::size_t room = Room();
  if (room == 0 || !progress_) return {};
  const BatchProgress& progress = *progress_;
  std::string text = std::to_string(progress.done) + "/" + std::to_string(progress.total) + "  " +
                     std::to_string(progress.packed_bytes) + "/" + std::to_string(progress.raw_bytes) + " bytes";
  if (!progress.current.empty() && DisplayWidth(text) + 5 < room) {
    // The end of a long path, where the file's name is, is what shows.
    const std::string name = ShownInTerminal(progress.current);
    const std::size_t fits = room - DisplayWidth(text) - 2;
    text += "  " + (DisplayWidth(name) <= fits ? name : "..." + std::string(LastColumns(name, fits - 3)));
  }
  if (DisplayWidth(text) > room) text = std::string(LastColumns(text, room));
  return text;
}

void StatusLine::Draw(const std::string& text) {
  const std::size_t room = Room();
  if (room == 0 && shown_ == 0) return;
  const std::size_t width = DisplayWidth(text);
  std::string line = "\r" + text;
  // Blanks what the last state left, up to the width there is now.
  const std::size_t blank = std::min(shown_, room);
  if (width < blank) line += std::string(blank - width, ' ') + "\r" + text;
  stream_ << line << std::flush;
  shown_ = width;
}

}  // namespace quillfold::cli
