#include "engine/log.h"

namespace quillfold {

void ActivityLog::TextOut(const std::string& msg) {
  text_ += msg;
  text_ += "\r\n";
  lines_.push_back(msg);
  if (sink_) sink_(msg);
}

}  // namespace quillfold
