// The folder walk of a batch: the files a dropped folder stands for.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "engine/paths.h"

namespace quillfold {

// Which files a walk takes.
struct WalkRules {
  // Files taken by their name.
  bool (*takes)(std::string_view name) = IsRomToPack;
  // Zip archives (".zip", any case) are taken too.
  bool archives = false;
  // A file taken by its name that is a packed ROM of ours (by its tag) is
  // passed over and listed in `skipped` instead.
  bool skip_packed = false;
};

// What a folder holds for a batch.
struct FolderContents {
  // Full paths of the files taken, in sorted order: the entries of each folder
  // by name (bytes of the UTF-8 text), a subfolder's files at its place.
  std::vector<std::string> files;
  // Full paths of the files passed over as packed ROMs, in the same order.
  std::vector<std::string> skipped;
  // One line for each folder inside that could not be read, with the reason.
  std::vector<std::string> problems;
  // Files of `files` whose names, as the folder lists them, this system
  // cannot hold, and why (fileio::NameNotAllowed): refused, never opened.
  std::map<std::string, std::string> not_allowed;
};

// Every entry inside `folder` and its subfolders, not a folder, that `rules`
// take: regular files, and those that cannot be examined or are not regular
// (dangling links, FIFOs, paths too long), which the batch then reports one by
// one. Symbolic links to folders inside are not followed (`folder` itself may
// be one); no folder is listed twice.
FolderContents FilesInFolder(const std::string& folder, const WalkRules& rules);
FolderContents FilesInFolder(const std::string& folder, bool (*takes)(std::string_view name) = IsRomToPack);

}  // namespace quillfold
