#include "engine/bytes.h"

#include <cerrno>
#include <fstream>
#include <limits>
#include <system_error>

#include "engine/paths.h"
#include "runner/runner.h"

namespace quillfold {
namespace fs = std::filesystem;

std::int32_t GetArrSize(const Bytes& arr) {
  // Buffers here hold at most a few megabytes; anything larger is a bug.
  return arr.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())
             ? std::numeric_limits<std::int32_t>::max()
             : static_cast<std::int32_t>(arr.size());
}

void AddArray(Bytes& arr, const Bytes& arr2) { arr.insert(arr.end(), arr2.begin(), arr2.end()); }

std::optional<Bytes> ReadWholeFile(const std::string& path) {
  const fs::path native = PathFromUtf8(path);
  std::error_code error;
  if (!fs::is_regular_file(native, error)) return std::nullopt;
  std::ifstream in(fileio::LongPath(native), std::ios::binary);
  if (!in) return std::nullopt;
  in.seekg(0, std::ios::end);
  const std::streamoff length = in.tellg();
  if (length < 0) return std::nullopt;
  in.seekg(0, std::ios::beg);
  Bytes data(static_cast<std::size_t>(length));
  if (length > 0 && !in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(length))) return std::nullopt;
  return data;
}

std::string WhyUnreadable(const std::string& path) {
  if (path.empty()) return std::generic_category().message(ENOENT);
  const fs::path native = PathFromUtf8(path);
  std::error_code error;
  const fs::file_status status = fs::status(native, error);
  if (error) return error.message();
  switch (status.type()) {
    case fs::file_type::regular:
      break;
    case fs::file_type::directory:
      return "Is a directory";
    case fs::file_type::fifo:
      return "Is a FIFO";
    case fs::file_type::character:
    case fs::file_type::block:
      return "Is a device";
    case fs::file_type::socket:
      return "Is a socket";
    default:
      return "Is not a regular file";
  }
  errno = 0;
  std::ifstream in(native, std::ios::binary);
  if (!in) {
    if (fileio::InUseByAnotherProgram(path, false)) return fileio::kInUse;
    return std::generic_category().message(errno != 0 ? errno : EACCES);
  }
  return {};
}

std::optional<Bytes> ReadFileUpTo(const std::string& path, std::uint64_t limit, std::string* why, bool* too_large) {
  if (std::string reason = WhyUnreadable(path); !reason.empty()) {
    *why = std::move(reason);
    return std::nullopt;
  }
  const fs::path native = PathFromUtf8(path);
  std::error_code error;
  const std::uintmax_t size = fs::file_size(native, error);
  if (error) {
    *why = error.message();
    return std::nullopt;
  }
  if (size > limit) {
    if (too_large != nullptr) *too_large = true;
    *why = "it is " + std::to_string(size) + " bytes, more than the " + std::to_string(limit) + " it may be";
    return std::nullopt;
  }
  std::ifstream in(native, std::ios::binary);
  Bytes data(static_cast<std::size_t>(size));
  if (!in || (size > 0 && !in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(size)))) {
    *why = "it could not be read to its end";
    return std::nullopt;
  }
  return data;
}

bool ReplaceFile(const std::string& path, const Bytes& head, const Bytes& body, std::string* error,
                 const fileio::InPlaceLimits& limits) {
  // The suffix names this run, so that a later run can remove the partial
  // file should this one be killed before it is renamed or removed.
  const auto sweep = [](const fs::path& target) { runner::RemoveEndedRunsPartialFiles(target, kOutputSuffixes); };
  return fileio::ReplaceFile(path, head, body, error, {.suffix = runner::PartialFileSuffix, .before = sweep}, limits);
}

fileio::InPlaceLimits InPlaceLimitsOf(const runner::RunnerOptions& options) {
  return {.cancel = options.cancel, .stall = options.time_limit};
}

void RemoveFile(const std::string& path) {
  std::error_code ignored;
  fs::remove(PathFromUtf8(path), ignored);
}

}  // namespace quillfold
