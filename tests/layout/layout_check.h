// Checks of the source tree's layout that the test run makes: no cycle
// between the units of a folder (a unit is name.h with name.cpp), and the
// platform macro only in the files allowed to hold it.
#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace quillfold::layout {

// The units of `folder` (its .h and .cpp files, by name without extension),
// each with the units of the same folder it includes (#include
// "<prefix>/name.h", where `prefix` is the folder's path from the root the
// includes start at).
struct IncludeGraph {
  std::vector<std::string> units;                     // sorted
  std::vector<std::set<std::string>> includes;        // same order as `units`
};
IncludeGraph ReadIncludeGraph(const std::filesystem::path& folder, const std::string& prefix);

// One cycle of the graph, as the units along it with the first repeated at
// the end ("pack", "unpack", "batch", "pack"); empty when there is none.
std::vector<std::string> FindCycle(const IncludeGraph& graph);

// The files under `root` (.h, .cpp, .txt, .cmake), outside the folders
// `skipped` (paths from `root`), whose text holds `word`, other than those
// in `allowed` (paths from `root`, with "/"). Sorted paths from `root`.
std::vector<std::string> FilesMentioning(const std::filesystem::path& root, const std::string& word,
                                         const std::set<std::string>& skipped,
                                         const std::set<std::string>& allowed);

}  // namespace quillfold::layout
