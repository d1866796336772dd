#include "cli/path_list.h"

#include <filesystem>
#include <fstream>
#include <iostream>
#include <system_error>

#include "cli/terminal.h"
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

namespace {

// Why the list file `path` cannot be read as a list of paths (a folder,
// nothing there), before it is opened; empty when it may be.
std::string ListFileProblem(const std::string& path) {
  std::error_code error;
  const std::filesystem::file_status status = std::filesystem::status(fileio::PathFromUtf8(path), error);
  if (error) return error.message();
  if (std::filesystem::is_directory(status)) return "Is a directory";
  return {};
}

}  // namespace

std::string AddListedPaths(const std::string& list, std::vector<std::string>& paths) {
  const bool from_stdin = list == "-";
  if (std::string why = from_stdin ? (StandardInputIsOpen() ? "" : "standard input is closed") : ListFileProblem(list);
      !why.empty()) {
    return why;
  }
  std::ifstream file;
  if (!from_stdin) file.open(fileio::PathFromUtf8(list));
  std::istream& in = from_stdin ? std::cin : file;
  if (!in) return "it cannot be opened";
  const std::vector<std::string> more = ReadPathList(in);
  if (in.bad()) return "it could not be read to its end";
  paths.insert(paths.end(), more.begin(), more.end());
  return {};
}

}  // namespace quillfold::cli
