#include "cli/json.h"

#include <nlohmann/json.hpp>

#include "cli/text.h"

namespace quillfold::cli {
namespace {

// True when `text` is UTF-8 throughout.
bool IsUtf8(const std::string& text) {
  try {
    (void)nlohmann::json(text).dump();
    return true;
  } catch (const nlohmann::json::type_error&) {
    return false;
  }
}

}  // namespace

std::string JsonLine(const Outcome& outcome) {
  nlohmann::ordered_json diagnostics = nlohmann::ordered_json::array();
  for (const Diagnostic& diagnostic : outcome.diagnostics) {
    diagnostics.push_back(
        {{"severity", SeverityName(diagnostic.severity)}, {"code", diagnostic.code}, {"text", diagnostic.text}});
  }
  const bool skipped = outcome.kind == Outcome::Kind::kSkipped;
  nlohmann::ordered_json line = {
      {"input", outcome.input},
      {"output", outcome.output},
      {"result", KindName(outcome.kind)},
      {"bytes_in", outcome.bytes_in},
      {"bytes_out", outcome.bytes_out},
      {"warnings", Warnings(outcome)},
      {"reason", skipped ? std::string("already packed") : Reason(outcome)},
      {"diagnostics", std::move(diagnostics)},
  };
  if (!IsUtf8(outcome.input)) line["input_escaped"] = ShownInTerminal(outcome.input);
  if (!IsUtf8(outcome.output)) line["output_escaped"] = ShownInTerminal(outcome.output);
  return line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace quillfold::cli
