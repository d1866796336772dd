#include "engine/bytes.h"

#include <fstream>
#include <limits>
#include <system_error>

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

bool ReplaceFile(const std::string& path, const Bytes& head, const Bytes& body, std::string* error) {
  // The suffix names this run, so that a later run can remove the partial
  // file should this one be killed before it is renamed or removed.
  return fileio::ReplaceFile(path, head, body, error,
                             {.suffix = runner::PartialFileSuffix, .before = runner::RemoveEndedRunsPartialFiles});
}

void RemoveFile(const std::string& path) {
  std::error_code ignored;
  fs::remove(PathFromUtf8(path), ignored);
}

}  // namespace quillfold
