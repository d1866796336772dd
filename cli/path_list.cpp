#include "cli/path_list.h"

#include <fstream>
#include <iostream>

#include "fileio/fileio.h"

namespace quillfold::cli {

std::vector<std::string> ReadPathList(std::istream& in) {
  std::vector<std::string> paths;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) paths.push_back(std::move(line));
  }
  return paths;
}

bool AddListedPaths(const std::string& list, std::vector<std::string>& paths) {
  std::ifstream file;
  if (list != "-") file.open(fileio::PathFromUtf8(list));
  std::istream& in = list == "-" ? std::cin : file;
  if (!in) return false;
  const std::vector<std::string> more = ReadPathList(in);
  paths.insert(paths.end(), more.begin(), more.end());
  return true;
}

}  // namespace quillfold::cli
