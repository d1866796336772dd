// The lists of paths quillfold-cli reads (--files-from).
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace quillfold::cli {

// The paths of a --files-from list: one a line, a line end of CR LF taken as
// LF, empty lines left out.
std::vector<std::string> ReadPathList(std::istream& in);

// Appends the paths listed in the file `list` ("-": standard input) to
// `paths`. Empty when it did; else why the list cannot be read ("Is a
// directory", "standard input is closed", the system's reason), and nothing
// is added: a folder opens as a stream that reads nothing, and a closed
// standard input reads as empty, yet neither is an empty list.
std::string AddListedPaths(const std::string& list, std::vector<std::string>& paths);

}  // namespace quillfold::cli
