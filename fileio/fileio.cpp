#include "fileio/fileio.h"

#include <atomic>
#include <cerrno>
#include <initializer_list>
#include <optional>
#include <random>
#include <system_error>
#include <utility>

#include "fileio/backend.h"

namespace quillfold::fileio {
namespace fs = std::filesystem;

fs::path PathFromUtf8(const std::string& utf8) { return fs::path(std::u8string(utf8.begin(), utf8.end())); }

std::string Utf8Text(const fs::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

fs::path LongPath(const fs::path& path) { return detail::Extended(path); }

bool ListFolder(const fs::path& folder, std::vector<FolderEntry>& entries, std::error_code& error) {
  entries.clear();
  error.clear();
  return detail::List(folder, entries, error);
}

namespace {

StepObserver& Observer() {
  static StepObserver observer;
  return observer;
}

// Hops through symbolic links before giving up, as the kernel does.
constexpr int kMostLinks = 40;

}  // namespace

namespace detail {

void Step(const std::string& step, const fs::path& path) {
  if (Observer()) Observer()(step, path);
}

void SetError(std::string* error, const std::string& why) {
  if (error != nullptr) *error = why;
}

std::string ErrnoReason(int code) { return std::generic_category().message(code); }

}  // namespace detail

namespace {

std::string DefaultSuffix() {
  static std::atomic<unsigned> counter{0};
  thread_local std::mt19937_64 random{std::random_device{}()};
  return ".part-" + std::to_string(random() % 1000000007u) + "-" + std::to_string(counter++);
}

// A name beside `path` that no other pack, thread or process is using.
fs::path PartialName(const fs::path& path, const PartialNaming& naming) {
  const std::string suffix = naming.suffix ? naming.suffix() : DefaultSuffix();
  // A file name holds at most 255 units: shorten the target's name so that
  // the partial name fits whenever the target's does.
  constexpr std::size_t kLongestName = 255;
  auto name = path.filename().native();
  if (name.size() + suffix.size() > kLongestName) name.resize(kLongestName - suffix.size());
  fs::path partial = path.parent_path() / name;
  partial += suffix;
  return partial;
}

using detail::ErrnoReason;
using detail::SetError;

// Where a write to `path` lands: `path` itself, or the file a chain of
// symbolic links starting there leads to (which need not exist yet).
std::optional<fs::path> FollowLinks(fs::path path, std::string* error) {
  for (int hop = 0; hop < kMostLinks; ++hop) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(path, ec))) return path;
    const fs::path to = fs::read_symlink(path, ec);
    if (ec) {
      SetError(error, ec.message());
      return std::nullopt;
    }
    path = to.is_absolute() ? to : path.parent_path() / to;
  }
  SetError(error, ErrnoReason(ELOOP));
  return std::nullopt;
}

}  // namespace

void ObserveDurableSteps(StepObserver observer) { Observer() = std::move(observer); }

namespace {

bool Replace(const std::string& path, const Bytes& head, const Bytes& body, std::string* error,
             const PartialNaming& naming, const InPlaceLimits& limits, bool flush) {
  const std::optional<fs::path> target = FollowLinks(PathFromUtf8(path), error);
  if (!target) return false;
  std::error_code ec;
  const fs::file_status status = fs::status(*target, ec);
  if (fs::is_directory(status)) {
    SetError(error, ErrnoReason(EISDIR));
    return false;
  }
  if (fs::exists(status) && !fs::is_regular_file(status)) return detail::WriteInPlace(*target, {&head, &body}, limits, error);
  if (naming.before) naming.before(*target);
  return detail::ReplaceRegular(*target, {&head, &body}, [&] { return PartialName(*target, naming); }, flush, error);
}

}  // namespace

bool ReplaceFile(const std::string& path, const Bytes& head, const Bytes& body, std::string* error,
                 const PartialNaming& naming, const InPlaceLimits& limits) {
  return Replace(path, head, body, error, naming, limits, true);
}

bool ReplaceFileUnflushed(const std::string& path, const Bytes& data, std::string* error) {
  return Replace(path, data, {}, error, {}, {}, false);
}

std::optional<FileId> IdentityOf(const std::string& path) { return detail::IdentityOf(PathFromUtf8(path)); }

bool WriteWholeFile(const std::string& path, const Bytes& data, std::string* error) {
  return detail::WriteNew(PathFromUtf8(path), data, error);
}

}  // namespace quillfold::fileio
