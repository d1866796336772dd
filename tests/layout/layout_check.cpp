#include "tests/layout/layout_check.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

namespace quillfold::layout {
namespace {

namespace fs = std::filesystem;

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool IsSource(const fs::path& path) {
  const std::string ext = path.extension().string();
  return ext == ".h" || ext == ".cpp";
}

// The entries of `folder`, and those of include/PREFIX and internal/PREFIX
// inside it, where a library keeps its face and its insides apart.
std::vector<fs::directory_entry> EntriesOf(const fs::path& folder, const std::string& prefix) {
  std::vector<fs::directory_entry> entries{fs::directory_iterator(folder), fs::directory_iterator()};
  for (const char* part : {"include", "internal"}) {
    if (!fs::is_directory(folder / part / prefix)) continue;
    entries.insert(entries.end(), fs::directory_iterator(folder / part / prefix), fs::directory_iterator());
  }
  return entries;
}

// True for a folder that no check looks into: a build tree or a hidden folder.
bool IsSkipped(const fs::path& folder) {
  const std::string name = folder.filename().string();
  return name.starts_with(".") || name.starts_with("build");
}

std::string Joined(const std::vector<std::string>& parts) {
  std::string text;
  for (const std::string& part : parts) text += (text.empty() ? "" : "/") + part;
  return text;
}

}  // namespace

IncludeGraph ReadIncludeGraph(const fs::path& folder, const std::string& prefix) {
  std::map<std::string, std::set<std::string>> edges;
  for (const fs::directory_entry& entry : EntriesOf(folder, prefix)) {
    if (!entry.is_regular_file() || !IsSource(entry.path())) continue;
    const std::string unit = entry.path().stem().string();
    std::set<std::string>& out = edges[unit];
    std::istringstream lines(ReadText(entry.path()));
    const std::string opening = "\"" + prefix + "/";
    for (std::string line; std::getline(lines, line);) {
      const std::size_t hash = line.find_first_not_of(" \t");
      if (hash == std::string::npos || line[hash] != '#') continue;
      const std::size_t word = line.find_first_not_of(" \t", hash + 1);
      if (word == std::string::npos || line.compare(word, 7, "include") != 0) continue;
      const std::size_t open = line.find(opening, word + 7);
      if (open == std::string::npos) continue;
      const std::size_t name_start = open + opening.size();
      const std::size_t close = line.find('"', name_start);
      if (close == std::string::npos) continue;
      const std::string name = line.substr(name_start, close - name_start);
      if (name.find('/') != std::string::npos) continue;  // a subfolder's unit
      const std::string included = fs::path(name).stem().string();
      if (included != unit) out.insert(included);
    }
  }
  IncludeGraph graph;
  for (auto& [unit, out] : edges) {
    graph.units.push_back(unit);
    graph.includes.push_back(std::move(out));
  }
  return graph;
}

std::vector<SourceFolder> SourceFolders(const fs::path& root) {
  std::set<std::pair<fs::path, std::string>> found;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_directory()) {
      if (IsSkipped(it->path())) it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file() || !IsSource(it->path())) continue;
    const fs::path folder = it->path().parent_path();
    std::vector<std::string> parts;
    for (const fs::path& part : fs::relative(folder, root)) {
      if (part != ".") parts.push_back(part.string());
    }
    const auto split = std::find_if(parts.begin(), parts.end(),
                                    [](const std::string& part) { return part == "include" || part == "internal"; });
    if (split == parts.end()) {
      found.emplace(folder, Joined(parts));
      continue;
    }
    // include/PREFIX or internal/PREFIX of the folder above: that folder's.
    const std::vector<std::string> owner(parts.begin(), split);
    const std::vector<std::string> after(split + 1, parts.end());
    if (!owner.empty() && after == owner) {
      found.emplace(root / Joined(owner), Joined(owner));
    } else {
      found.emplace(folder, Joined(after));
    }
  }
  std::vector<SourceFolder> folders;
  for (const auto& [folder, prefix] : found) folders.push_back({folder, prefix});
  return folders;
}

std::vector<std::string> FindCycle(const IncludeGraph& graph) {
  enum class Mark { kNew, kOnPath, kDone };
  std::map<std::string, std::size_t> index;
  for (std::size_t i = 0; i < graph.units.size(); ++i) index[graph.units[i]] = i;
  std::vector<Mark> marks(graph.units.size(), Mark::kNew);
  std::vector<std::size_t> path;
  std::vector<std::string> cycle;

  // Depth first; a unit met again while it is on the path closes a cycle.
  const auto visit = [&](const auto& self, std::size_t unit) -> bool {
    marks[unit] = Mark::kOnPath;
    path.push_back(unit);
    for (const std::string& name : graph.includes[unit]) {
      const auto it = index.find(name);
      if (it == index.end()) continue;  // a header with no unit here (a generated one)
      const std::size_t next = it->second;
      if (marks[next] == Mark::kOnPath) {
        const auto from = std::find(path.begin(), path.end(), next);
        for (auto at = from; at != path.end(); ++at) cycle.push_back(graph.units[*at]);
        cycle.push_back(graph.units[next]);
        return true;
      }
      if (marks[next] == Mark::kNew && self(self, next)) return true;
    }
    path.pop_back();
    marks[unit] = Mark::kDone;
    return false;
  };
  for (std::size_t i = 0; i < graph.units.size(); ++i) {
    if (marks[i] == Mark::kNew && visit(visit, i)) break;
  }
  return cycle;
}

std::vector<std::string> FilesMentioning(const fs::path& root, const std::string& word,
                                         const std::set<std::string>& skipped,
                                         const std::set<std::string>& allowed) {
  std::vector<std::string> found;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string relative = fs::relative(it->path(), root).generic_string();
    if (it->is_directory()) {
      // Build folders, hidden folders and the ones asked for are not looked into.
      if (skipped.contains(relative) || IsSkipped(it->path())) it.disable_recursion_pending();
      continue;
    }
    const std::string ext = it->path().extension().string();
    const bool text = ext == ".h" || ext == ".cpp" || ext == ".txt" || ext == ".cmake";
    if (!text || allowed.contains(relative)) continue;
    if (ReadText(it->path()).find(word) != std::string::npos) found.push_back(relative);
  }
  std::sort(found.begin(), found.end());
  return found;
}

std::vector<std::pair<std::string, std::string>> FilesWithPlatformMacros(const fs::path& root,
                                                                         const std::set<std::string>& skipped,
                                                                         const std::set<std::string>& allowed) {
  std::vector<std::pair<std::string, std::string>> found;
  for (const char* macro : kPlatformMacros) {
    for (std::string& file : FilesMentioning(root, macro, skipped, allowed)) found.emplace_back(std::move(file), macro);
  }
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return found;
}

}  // namespace quillfold::layout
