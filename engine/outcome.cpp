#include "engine/outcome.h"

#include <utility>

namespace quillfold {

std::string SummaryLine(const BatchProgress& progress, bool unpack) {
  // The counts that are mostly zero are named only when they are not.
  const auto count = [](std::size_t n, const char* what) { return n != 0 ? std::to_string(n) + what : std::string(); };
  return std::to_string(progress.packed) + (unpack ? " unpacked, " : " packed, ") + std::to_string(progress.refused) +
         " refused, " + count(progress.skipped, " skipped (already packed), ") + count(progress.stopped, " stopped, ") +
         count(progress.unreadable, " unreadable, ") + std::to_string(progress.raw_bytes) + " bytes before, " +
         std::to_string(progress.packed_bytes) + " bytes after.";
}

void SetLoggedLines(FileResult& result, std::vector<std::string> lines) {
  result.warnings.clear();
  result.reason.clear();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const bool warning = lines[i].starts_with("Warning: ");
    if (warning) result.warnings.push_back(lines[i]);
    if (!warning && i + 1 < lines.size() && result.kind != FileResult::Kind::kPacked) result.reason = lines[i];
  }
  result.lines = std::move(lines);
}

}  // namespace quillfold
