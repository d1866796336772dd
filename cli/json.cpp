#include "cli/json.h"

#include <cstdint>

#include <nlohmann/json.hpp>

#include "cli/text.h"

namespace quillfold::cli {
namespace {

using Json = nlohmann::ordered_json;

// One line, names that are not UTF-8 given U+FFFD for their stray bytes.
std::string Dump(const Json& line) { return line.dump(-1, ' ', false, Json::error_handler_t::replace); }

// The packed size over the unpacked one; null when there is none.
Json JsonRatio(std::uint64_t packed, std::uint64_t unpacked) {
  return unpacked > 0 ? Json(static_cast<double>(packed) / static_cast<double>(unpacked)) : Json();
}

std::string_view ResultName(const RomReport& report, bool listing) {
  switch (report.state) {
    case RomState::kGood: return listing ? "listed" : "good";
    case RomState::kDamaged: return "damaged";
    case RomState::kNotPacked: return "not packed";
    case RomState::kUnreadable: return "unreadable";
  }
  return "damaged";
}

}  // namespace

std::string JsonLine(const Outcome& outcome) {
  Json diagnostics = Json::array();
  for (const Diagnostic& diagnostic : outcome.diagnostics) {
    diagnostics.push_back(
        {{"severity", SeverityName(diagnostic.severity)}, {"code", diagnostic.code}, {"text", diagnostic.text}});
  }
  const bool skipped = outcome.kind == Outcome::Kind::kSkipped;
  Json line = {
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
  return Dump(line);
}

std::string JsonLine(const RomReport& report, bool listing) {
  Json line = {
      {"input", report.input},
      {"result", ResultName(report, listing)},
      {"code", FaultCode(report.fault)},
      {"reason", report.reason},
      {"layout", report.layout ? Json(LayoutName(*report.layout)) : Json()},
      {"prg_size", report.prg_size},
      {"chr_size", report.chr_size},
      {"packed_size", report.packed_size},
      {"ratio", report.state == RomState::kGood ? JsonRatio(report.packed_size, report.unpacked_size()) : Json()},
  };
  if (!IsUtf8(report.input)) line["input_escaped"] = ShownInTerminal(report.input);
  return Dump(line);
}

std::string JsonTotalLine(const InspectTally& tally) {
  const Json line = {
      {"total", tally.good},
      {"prg_size", tally.prg_bytes},
      {"chr_size", tally.chr_bytes},
      {"packed_size", tally.packed_bytes},
      {"ratio", JsonRatio(tally.packed_bytes, tally.unpacked_bytes)},
  };
  return Dump(line);
}

}  // namespace quillfold::cli
