// Checks of the source tree's layout that the test run makes: no cycle
// between the units of a folder (a unit is name.h with name.cpp), and the
// platform macros only in the files allowed to hold them.
#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace quillfold::layout {

// The units of `folder` (its .h and .cpp files, by name without extension,
// with those of its include/PREFIX and internal/PREFIX folders), each with
// the units of the same folder it includes (#include
// "<prefix>/name.h", where `prefix` is the folder's path from the root the
// includes start at).
struct IncludeGraph {
  std::vector<std::string> units;                     // sorted
  std::vector<std::set<std::string>> includes;        // same order as `units`
};
IncludeGraph ReadIncludeGraph(const std::filesystem::path& folder, const std::string& prefix);

// A folder whose units ReadIncludeGraph reads, with the prefix its headers
// are included with.
struct SourceFolder {
  std::filesystem::path folder;
  std::string prefix;
  bool operator==(const SourceFolder&) const = default;
};

// The folders under `root` that hold sources (.h, .cpp), sorted: each with
// its path from `root` as the prefix, a library's include/PREFIX and
// internal/PREFIX going with the library's folder ("apack/include/apack"
// and "apack/internal/apack" with "apack"); any other folder below an
// "include" or "internal" folder stands alone, the path after that its
// prefix. Build folders and hidden folders are not looked into.
std::vector<SourceFolder> SourceFolders(const std::filesystem::path& root);

// One cycle of the graph, as the units along it with the first repeated at
// the end ("pack", "unpack", "batch", "pack"); empty when there is none.
std::vector<std::string> FindCycle(const IncludeGraph& graph);

// The files under `root` (.h, .cpp, .txt, .cmake), outside the folders
// `skipped` (paths from `root`), whose text holds `word`, other than those
// in `allowed` (paths from `root`, with "/"). Sorted paths from `root`.
std::vector<std::string> FilesMentioning(const std::filesystem::path& root, const std::string& word,
                                         const std::set<std::string>& skipped,
                                         const std::set<std::string>& allowed);

// The macros that tell one platform from another.
inline constexpr const char* kPlatformMacros[] = {"_WIN32", "__linux__", "__APPLE__", "__unix__"};

// Each file FilesMentioning finds for any of kPlatformMacros, with the
// macro it holds (a file holding several is there once for each). Sorted
// by file.
std::vector<std::pair<std::string, std::string>> FilesWithPlatformMacros(const std::filesystem::path& root,
                                                                         const std::set<std::string>& skipped,
                                                                         const std::set<std::string>& allowed);

}  // namespace quillfold::layout
