// The folder walk of a batch: the files a dropped folder stands for.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "engine/paths.h"

namespace quillfold {

// What a folder holds for a batch.
struct FolderContents {
  // Full paths of the files taken, in sorted order: the entries of each folder
  // by name (bytes of the UTF-8 text), a subfolder's files at its place.
  std::vector<std::string> files;
  // One line for each folder inside that could not be read, with the reason.
  std::vector<std::string> problems;
};

// Every file inside `folder` and its subfolders whose name `takes` accepts.
// Symbolic links to folders are followed, but no folder is visited twice, so a
// link back up the tree ends there.
FolderContents FilesInFolder(const std::string& folder, bool (*takes)(std::string_view name) = IsRomToPack);

}  // namespace quillfold
