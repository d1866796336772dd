// check_layout: the layout checks of the test run, on the source tree.
//   check_layout cycles ROOT          no cycle between the units of any folder
//                                     of ROOT (SourceFolders)
//   check_layout cycles ROOT FOLDER   the same for ROOT/FOLDER alone
//   check_layout platform ROOT        the platform macros only where allowed
// Exit status 0 when the check passes, 1 (with what is wrong) when not.
#include <cstdio>
#include <string>

#include "tests/layout/layout_check.h"

namespace {

namespace fs = std::filesystem;

// The program's own code chooses each platform's files in CMake: no source
// file of it tests a platform macro. The tests, which check behaviour that
// differs from one platform to the other, are not held to this.
const std::set<std::string> kNotChecked = {"tests"};
const std::set<std::string> kAllowed = {};

// True when the units of `folder` include each other in no cycle; says which.
bool NoCycle(const fs::path& folder, const std::string& prefix) {
  using namespace quillfold::layout;
  const std::vector<std::string> cycle = FindCycle(ReadIncludeGraph(folder, prefix));
  if (cycle.empty()) {
    std::printf("%s: no include cycle\n", prefix.c_str());
    return true;
  }
  std::string text;
  for (const std::string& unit : cycle) text += (text.empty() ? "" : " -> ") + unit;
  std::printf("%s: include cycle: %s\n", prefix.c_str(), text.c_str());
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace quillfold::layout;
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "cycles" && argc == 4) return NoCycle(fs::path(argv[2]) / argv[3], argv[3]) ? 0 : 1;
  if (mode == "cycles" && argc == 3) {
    const std::vector<SourceFolder> folders = SourceFolders(argv[2]);
    bool clean = !folders.empty();
    for (const SourceFolder& source : folders) clean = NoCycle(source.folder, source.prefix) && clean;
    if (folders.empty()) std::printf("no source folder under %s\n", argv[2]);
    return clean ? 0 : 1;
  }
  if (mode == "platform" && argc == 3) {
    const auto found = FilesWithPlatformMacros(argv[2], kNotChecked, kAllowed);
    for (const auto& [file, macro] : found) {
      std::printf("%s holds %s outside the platform files\n", file.c_str(), macro.c_str());
    }
    if (found.empty()) std::printf("no platform macro (_WIN32, __linux__, __APPLE__, __unix__) outside the platform files\n");
    return found.empty() ? 0 : 1;
  }
  std::fprintf(stderr, "usage: check_layout cycles ROOT [FOLDER] | check_layout platform ROOT\n");
  return 2;
}
