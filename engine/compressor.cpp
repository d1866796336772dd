#include "engine/compressor.h"

#include <filesystem>
#include <system_error>

#include "engine/ines.h"

namespace quillfold {

std::optional<Bytes> CompressBlock(runner::Runner& runner, const Bytes& raw, const std::string& source,
                                   const std::string& packed, Diagnostic* why) {
  const auto fail = [why](const char* code, std::string text) {
    *why = {Severity::kError, code, std::move(text)};
    return std::nullopt;
  };
  // A packed file left by an earlier run must never pass for this run's.
  RemoveFile(packed);
  if (std::string reason; !WriteWholeFile(source, raw, &reason)) {
    return fail("work-file-write", "Cannot write the work file " + source + ": " + reason);
  }
  if (!runner.RunApack(source, packed)) {
    return fail("compressor-failed", runner.failure());
  }
  // A compressor that exits 0 may still have written nothing usable.
  const std::string compressor = "The compressor " + runner.last_program();
  std::error_code error;
  const std::uintmax_t length = std::filesystem::file_size(PathFromUtf8(packed), error);
  if (error) {
    return fail("compressor-no-output", compressor + " exited with status 0 but wrote no packed file");
  }
  if (length == 0) {
    return fail("compressor-empty-output", compressor + " exited with status 0 but wrote an empty packed file");
  }
  // No stream the layouts hold is longer than a 24-bit length; a runaway
  // compressor's output is refused before it is read into memory.
  if (length > static_cast<std::uintmax_t>(ines::kLargestStreamOrOffset)) {
    return fail("compressor-oversized", compressor + " wrote " + std::to_string(length) + " bytes, more than the " +
                                            std::to_string(ines::kLargestStreamOrOffset) +
                                            " a packed stream can hold");
  }
  std::optional<Bytes> stream = ReadWholeFile(packed);
  if (!stream || stream->empty()) return fail("work-file-read", "Cannot read the packed work file " + packed);
  return stream;
}

}  // namespace quillfold
