#include "engine/folder.h"

#include <algorithm>
#include <filesystem>
#include <set>
#include <system_error>

#include "fileio/fileio.h"

namespace quillfold {
namespace {

namespace fs = std::filesystem;
using fileio::PathFromUtf8;
using fileio::Utf8Text;

}  // namespace

FolderContents FilesInFolder(const std::string& folder, bool (*takes)(std::string_view name)) {
  FolderContents contents;
  // Folders already listed, by their real path: a link to one of them (or to
  // a folder above) is not listed again.
  std::set<std::string> visited;
  struct Level {
    std::vector<fileio::FolderEntry> entries;
    std::size_t next = 0;
  };
  std::vector<Level> open;
  std::vector<fs::path> ancestors;  // the folders being listed, outermost first
  const auto enter = [&](const fs::path& dir) {
    std::error_code error;
    const fs::path real = fs::canonical(dir, error);
    if (error) {
      contents.problems.push_back("Unable to read the folder " + Utf8Text(dir) + ": " + error.message());
      return;
    }
    if (!visited.insert(Utf8Text(real)).second) return;
    // Where real paths do not show links through (some file systems keep
    // their links apart), a loop is still a way back to a folder being listed.
    for (const fs::path& ancestor : ancestors) {
      if (fs::equivalent(ancestor, dir, error)) return;
    }
    Level level;
    if (!fileio::ListFolder(dir, level.entries, error)) {
      contents.problems.push_back("Unable to read the folder " + Utf8Text(dir) + ": " + error.message());
      return;
    }
    std::sort(level.entries.begin(), level.entries.end(), [](const fileio::FolderEntry& a, const fileio::FolderEntry& b) {
      return a.path.filename().u8string() < b.path.filename().u8string();
    });
    open.push_back(std::move(level));
    ancestors.push_back(dir);
  };

  enter(PathFromUtf8(folder));
  while (!open.empty()) {
    Level& level = open.back();
    if (level.next == level.entries.size()) {
      open.pop_back();
      ancestors.pop_back();
      continue;
    }
    // A copy: entering a subfolder grows `open` and moves `level`.
    const fileio::FolderEntry entry = level.entries[level.next++];
    if (entry.kind == fileio::FolderEntry::Kind::kFolder) {
      enter(entry.path);
    } else if (entry.kind == fileio::FolderEntry::Kind::kFile && takes(Utf8Text(entry.path.filename()))) {
      contents.files.push_back(Utf8Text(entry.path));
    }
  }
  return contents;
}

}  // namespace quillfold
