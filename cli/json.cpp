#include "cli/json.h"

#include <nlohmann/json.hpp>

namespace quillfold::cli {

std::string JsonLine(const Outcome& outcome) {
  nlohmann::ordered_json diagnostics = nlohmann::ordered_json::array();
  for (const Diagnostic& diagnostic : outcome.diagnostics) {
    diagnostics.push_back(
        {{"severity", SeverityName(diagnostic.severity)}, {"code", diagnostic.code}, {"text", diagnostic.text}});
  }
  const bool skipped = outcome.kind == Outcome::Kind::kSkipped;
  const nlohmann::ordered_json line = {
      {"input", outcome.input},
      {"output", outcome.output},
      {"result", KindName(outcome.kind)},
      {"bytes_in", outcome.bytes_in},
      {"bytes_out", outcome.bytes_out},
      {"warnings", Warnings(outcome)},
      {"reason", skipped ? std::string("already packed") : Reason(outcome)},
      {"diagnostics", std::move(diagnostics)},
  };
  return line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace quillfold::cli
