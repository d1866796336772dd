#include "cli/json.h"

#include <string_view>

#include <nlohmann/json.hpp>

namespace quillfold::cli {
namespace {

std::string_view ResultName(FileResult::Kind kind) {
  switch (kind) {
    case FileResult::Kind::kPacked: return "packed";
    case FileResult::Kind::kRefused: return "refused";
    case FileResult::Kind::kFailed: return "failed";
    case FileResult::Kind::kStopped: return "stopped";
    case FileResult::Kind::kSkipped: return "skipped";
  }
  return "failed";
}

}  // namespace

std::string JsonLine(const FileResult& result) {
  nlohmann::ordered_json line = {
      {"input", result.input},
      {"output", result.output},
      {"result", ResultName(result.kind)},
      {"bytes_in", result.bytes_in},
      {"bytes_out", result.bytes_out},
      {"warnings", result.warnings},
      {"reason", result.reason},
  };
  if (result.kind == FileResult::Kind::kSkipped) line["reason"] = "already packed";
  return line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace quillfold::cli
