#include "engine/outcome.h"

#include "engine/paths.h"

namespace quillfold {

std::string_view KindName(Outcome::Kind kind) {
  switch (kind) {
    case Outcome::Kind::kPacked: return "packed";
    case Outcome::Kind::kRefused: return "refused";
    case Outcome::Kind::kFailed: return "failed";
    case Outcome::Kind::kStopped: return "stopped";
    case Outcome::Kind::kSkipped: return "skipped";
    case Outcome::Kind::kUnreadable: return "unreadable";
  }
  return "failed";
}

std::string_view SeverityName(Severity severity) {
  switch (severity) {
    case Severity::kInfo: return "info";
    case Severity::kWarning: return "warning";
    case Severity::kError: return "error";
  }
  return "error";
}

std::vector<std::string> LogLines(const Outcome& outcome, bool say_verified) {
  using Kind = Outcome::Kind;
  std::vector<std::string> lines;
  if (outcome.kind == Kind::kSkipped) return lines;
  const std::string shown = ShownName(outcome.input);
  if (outcome.action == Outcome::Action::kUnpack && outcome.kind != Kind::kUnreadable) {
    // An unpack says all in its result line, its reason included.
    const std::string reason = Reason(outcome);
    if (outcome.kind == Kind::kPacked) {
      lines.push_back("Unpacked " + outcome.input + " into " + outcome.output + " (" +
                      std::to_string(outcome.bytes_out) + " bytes).");
    } else if (outcome.kind == Kind::kStopped && reason.empty()) {
      lines.push_back("Stopped before " + shown + " was unpacked.");
    } else {
      lines.push_back("Unable to unpack " + shown + ": " + reason);
    }
    return lines;
  }
  for (const Diagnostic& diagnostic : outcome.diagnostics) lines.push_back(diagnostic.text);
  switch (outcome.kind) {
    case Kind::kPacked:
      lines.push_back("Compressed NES file " + outcome.output + " down to " + std::to_string(outcome.bytes_out) +
                      " bytes.");
      if (say_verified && outcome.verified) lines.push_back("Verified " + outcome.output);
      break;
    case Kind::kStopped:
      lines.push_back("Stopped before " + shown + " was packed.");
      break;
    case Kind::kRefused:
    case Kind::kFailed:
      lines.push_back("Unable to pack " + shown);
      break;
    case Kind::kSkipped:
    case Kind::kUnreadable:
      break;
  }
  return lines;
}

std::vector<std::string> Warnings(const Outcome& outcome) {
  std::vector<std::string> warnings;
  for (const Diagnostic& diagnostic : outcome.diagnostics) {
    if (diagnostic.severity == Severity::kWarning) warnings.push_back(diagnostic.text);
  }
  return warnings;
}

std::string Reason(const Outcome& outcome) {
  if (outcome.kind == Outcome::Kind::kPacked) return {};
  for (auto it = outcome.diagnostics.rbegin(); it != outcome.diagnostics.rend(); ++it) {
    if (it->severity != Severity::kWarning) return it->text;
  }
  return {};
}

void BatchProgress::Count(const Outcome& outcome) {
  using Kind = Outcome::Kind;
  switch (outcome.kind) {
    case Kind::kSkipped:
      ++skipped;
      return;
    case Kind::kUnreadable:
      ++unreadable;
      return;
    case Kind::kPacked:
      ++packed;
      raw_bytes += outcome.bytes_in;
      packed_bytes += outcome.bytes_out;
      break;
    case Kind::kStopped:
      ++stopped;
      break;
    case Kind::kRefused:
    case Kind::kFailed:
      ++refused;
      break;
  }
  ++done;
}

std::string SummaryLine(const BatchProgress& progress, bool unpack) {
  // The counts that are mostly zero are named only when they are not.
  const auto count = [](std::size_t n, const char* what) { return n != 0 ? std::to_string(n) + what : std::string(); };
  return std::to_string(progress.packed) + (unpack ? " unpacked, " : " packed, ") + std::to_string(progress.refused) +
         " refused, " + count(progress.skipped, " skipped (already packed), ") + count(progress.stopped, " stopped, ") +
         count(progress.unreadable, " unreadable, ") + std::to_string(progress.raw_bytes) + " bytes before, " +
         std::to_string(progress.packed_bytes) + " bytes after.";
}

}  // namespace quillfold
