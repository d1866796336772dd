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
// `paths`. False when the list cannot be opened.
bool AddListedPaths(const std::string& list, std::vector<std::string>& paths);

}  // namespace quillfold::cli
