#include "engine/compressor.h"

#include <filesystem>
#include <system_error>

#include "engine/ines.h"

namespace quillfold {

std::optional<Bytes> CompressBlock(runner::Runner& runner, const Bytes& raw, const std::string& source,
                                   const std::string& packed, std::string* why) {
  // A packed file left by an earlier run must never pass for this run's.
  RemoveFile(packed);
  if (std::string reason; !WriteWholeFile(source, raw, &reason)) {
    *why = "Cannot write the work file " + source + ": " + reason;
    return std::nullopt;
  }
  if (!runner.RunApack(source, packed)) {
    *why = runner.failure();
    return std::nullopt;
  }
  // A compressor that exits 0 may still have written nothing usable.
  const std::string compressor = "The compressor " + runner.last_program();
  std::error_code error;
  const std::uintmax_t length = std::filesystem::file_size(PathFromUtf8(packed), error);
  if (error) {
    *why = compressor + " exited with status 0 but wrote no packed file";
    return std::nullopt;
  }
  if (length == 0) {
    *why = compressor + " exited with status 0 but wrote an empty packed file";
    return std::nullopt;
  }
  // No stream the layouts hold is longer than a 24-bit length; a runaway
  // compressor's output is refused before it is read into memory.
  if (length > static_cast<std::uintmax_t>(ines::kLargestStreamOrOffset)) {
    *why = compressor + " wrote " + std::to_string(length) + " bytes, more than the " +
           std::to_string(ines::kLargestStreamOrOffset) + " a packed stream can hold";
    return std::nullopt;
  }
  std::optional<Bytes> stream = ReadWholeFile(packed);
  if (!stream || stream->empty()) *why = "Cannot read the packed work file " + packed;
  if (!stream || stream->empty()) return std::nullopt;
  return stream;
}

}  // namespace quillfold
