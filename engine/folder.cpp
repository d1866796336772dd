#include "engine/folder.h"

#include <algorithm>
#include <optional>
#include <filesystem>
#include <set>
#include <system_error>

#include "engine/existing.h"
#include "fileio/fileio.h"

namespace quillfold {
namespace {

namespace fs = std::filesystem;
using fileio::PathFromUtf8;
using fileio::Utf8Text;

}  // namespace

FolderContents FilesInFolder(const std::string& folder, bool (*takes)(std::string_view name)) {
  return FilesInFolder(folder, WalkRules{.takes = takes});
}

FolderContents FilesInFolder(const std::string& folder, const WalkRules& rules) {
  FolderContents contents;
  // Folders already listed, by the folder itself (its device and number): a
  // link to one of them, or to a folder above, is not listed again. One
  // lookup for each folder, whatever the number of folders seen.
  std::set<fileio::FileId> visited;
  struct Level {
    std::vector<fileio::FolderEntry> entries;
    std::size_t next = 0;
  };
  std::vector<Level> open;
  const auto enter = [&](const fs::path& dir) {
    std::error_code error;
    const std::optional<fileio::FileId> identity = fileio::IdentityOf(Utf8Text(dir));
    if (!identity) {
      (void)fs::status(dir, error);
      contents.problems.push_back("Unable to read the folder " + Utf8Text(dir) + ": " +
                                  (error ? error.message() : std::string("it cannot be examined")));
      return;
    }
    if (!visited.insert(*identity).second) return;
    Level level;
    if (!fileio::ListFolder(dir, level.entries, error)) {
      contents.problems.push_back("Unable to read the folder " + Utf8Text(dir) + ": " + error.message());
      return;
    }
    std::sort(level.entries.begin(), level.entries.end(), [](const fileio::FolderEntry& a, const fileio::FolderEntry& b) {
      return a.path.filename().u8string() < b.path.filename().u8string();
    });
    open.push_back(std::move(level));
  };

  enter(PathFromUtf8(folder));
  while (!open.empty()) {
    Level& level = open.back();
    if (level.next == level.entries.size()) {
      open.pop_back();
      continue;
    }
    // A copy: entering a subfolder grows `open` and moves `level`.
    const fileio::FolderEntry entry = level.entries[level.next++];
    if (entry.kind == fileio::FolderEntry::Kind::kFolder) {
      // A link to a folder is not followed, as gzip -r and zstd -r do not:
      // it may lead anywhere, the walk's own tree included.
      if (!entry.not_allowed.empty()) {
        contents.problems.push_back("Unable to read the folder " + Utf8Text(entry.path) + ": " + entry.not_allowed);
      } else if (!entry.link) {
        enter(entry.path);
      }
      continue;
    }
    const std::string name = Utf8Text(entry.path.filename());
    if (!entry.not_allowed.empty()) {
      // Taken by its name as the listing gives it (a name on a share of
      // another system), so that its refusal says why.
      const std::string listed = Utf8Text(entry.path);
      if (rules.takes(name) || (rules.archives && IsZipName(name))) {
        contents.not_allowed.emplace(listed, entry.not_allowed);
        contents.files.push_back(listed);
      }
      continue;
    }
    if (rules.archives && IsZipName(name)) {
      contents.files.push_back(Utf8Text(entry.path));
    } else if (rules.takes(name)) {
      // Also what cannot be examined or is no regular file (a dangling link,
      // a FIFO, a path too long to name): its pack says why it is not read.
      std::string path = Utf8Text(entry.path);
      (rules.skip_packed && IsPackedRomFile(path) ? contents.skipped : contents.files).push_back(std::move(path));
    }
  }
  return contents;
}

}  // namespace quillfold
