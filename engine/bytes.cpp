#include "engine/bytes.h"

#include <atomic>
#include <fstream>
#include <limits>
#include <random>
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

fs::path PathFromUtf8(const std::string& utf8) {
  return fs::path(std::u8string(utf8.begin(), utf8.end()));
}

std::optional<Bytes> ReadWholeFile(const std::string& path) {
  const fs::path native = PathFromUtf8(path);
  std::error_code error;
  if (!fs::is_regular_file(native, error)) return std::nullopt;
  std::ifstream in(native, std::ios::binary);
  if (!in) return std::nullopt;
  in.seekg(0, std::ios::end);
  const std::streamoff length = in.tellg();
  if (length < 0) return std::nullopt;
  in.seekg(0, std::ios::beg);
  Bytes data(static_cast<std::size_t>(length));
  if (length > 0 && !in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(length))) return std::nullopt;
  return data;
}

namespace {

bool WriteParts(const fs::path& native, const Bytes& head, const Bytes& body) {
  std::ofstream out(native, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  for (const Bytes* part : {&head, &body}) {
    if (!part->empty()) {
      out.write(reinterpret_cast<const char*>(part->data()), static_cast<std::streamsize>(part->size()));
    }
  }
  out.close();
  return !out.fail();
}

// A name beside `path` that no other pack, thread or process is using.
fs::path PartialName(const fs::path& path) {
  // The suffix names this run, so that a later run can remove the file
  // should this one be killed before it is renamed or removed.
  const std::string suffix = runner::PartialFileSuffix();
  // A file name holds at most 255 units: shorten the target's name so that
  // the partial name fits whenever the target's does.
  constexpr std::size_t kLongestName = 255;
  auto name = path.filename().native();
  if (name.size() + suffix.size() > kLongestName) name.resize(kLongestName - suffix.size());
  fs::path partial = path.parent_path() / name;
  partial += suffix;
  return partial;
}

}  // namespace

bool WriteWholeFile(const std::string& path, const Bytes& data) {
  return WriteParts(PathFromUtf8(path), data, {});
}

bool ReplaceFile(const std::string& path, const Bytes& head, const Bytes& body, std::string* error) {
  const fs::path target = PathFromUtf8(path);
  runner::RemoveEndedRunsPartialFiles(target);
  const fs::path partial = PartialName(target);
  std::error_code ignored;
  if (!WriteParts(partial, head, body)) {
    fs::remove(partial, ignored);
    if (error != nullptr) *error = "cannot write in its folder";
    return false;
  }
  std::error_code renamed;
  fs::rename(partial, target, renamed);
  if (renamed) {
    fs::remove(partial, ignored);
    if (error != nullptr) *error = renamed.message();
    return false;
  }
  return true;
}

void RemoveFile(const std::string& path) {
  std::error_code ignored;
  fs::remove(PathFromUtf8(path), ignored);
}

}  // namespace quillfold
