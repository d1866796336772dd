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
    std::vector<fs::directory_entry> entries;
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
    for (fs::directory_iterator it(dir, error); !error && it != fs::directory_iterator(); it.increment(error)) {
      level.entries.push_back(*it);
    }
    if (error) {
      contents.problems.push_back("Unable to read the folder " + Utf8Text(dir) + ": " + error.message());
      return;
    }
    std::sort(level.entries.begin(), level.entries.end(), [](const fs::directory_entry& a, const fs::directory_entry& b) {
      return a.path().filename().u8string() < b.path().filename().u8string();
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
    const fs::directory_entry entry = level.entries[level.next++];
    std::error_code error;
    const fs::file_status status = entry.status(error);  // through symbolic links
    if (fs::is_directory(status)) {
      enter(entry.path());
    } else if (fs::is_regular_file(status) && takes(Utf8Text(entry.path().filename()))) {
      contents.files.push_back(Utf8Text(entry.path()));
    }
  }
  return contents;
}

}  // namespace quillfold
