// The activity log: the one channel through which the packer tells the user
// anything. Lines are only ever appended; a front end shows them through a sink.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace quillfold {

class ActivityLog {
 public:
  // Receives each message as it is logged, without the line end.
  using Sink = std::function<void(const std::string& msg)>;

  explicit ActivityLog(Sink sink = {}) : sink_(std::move(sink)) {}

  // Appends `msg` and CR LF to the log and hands `msg` to the sink.
  void TextOut(const std::string& msg);

  // The whole log: every message followed by CR LF.
  const std::string& text() const { return text_; }

  // The messages logged so far, in order.
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  Sink sink_;
  std::string text_;
  std::vector<std::string> lines_;
};

}  // namespace quillfold
