// check_layout: the layout checks of the test run, on the source tree.
//   check_layout cycles ROOT FOLDER   no cycle between the units of ROOT/FOLDER
//   check_layout platform ROOT        the platform macro only where allowed
// Exit status 0 when the check passes, 1 (with what is wrong) when not.
#include <cstdio>
#include <string>

#include "tests/layout/layout_check.h"

namespace {

// The program's own code chooses each platform's files in CMake: no source
// file of it tests the platform macro. The tests, which check behaviour that
// differs from one platform to the other, are not held to this.
const std::set<std::string> kNotChecked = {"tests"};
const std::set<std::string> kAllowed = {};

}  // namespace

int main(int argc, char** argv) {
  using namespace quillfold::layout;
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "cycles" && argc == 4) {
    const std::vector<std::string> cycle = FindCycle(ReadIncludeGraph(std::filesystem::path(argv[2]) / argv[3], argv[3]));
    if (cycle.empty()) {
      std::printf("%s: no include cycle\n", argv[3]);
      return 0;
    }
    std::string text;
    for (const std::string& unit : cycle) text += (text.empty() ? "" : " -> ") + unit;
    std::printf("%s: include cycle: %s\n", argv[3], text.c_str());
    return 1;
  }
  if (mode == "platform" && argc == 3) {
    const std::string word = "_WIN32";
    const std::vector<std::string> files = FilesMentioning(argv[2], word, kNotChecked, kAllowed);
    for (const std::string& file : files) std::printf("%s holds %s outside the platform files\n", file.c_str(), word.c_str());
    if (files.empty()) std::printf("no %s outside the platform files\n", word.c_str());
    return files.empty() ? 0 : 1;
  }
  std::fprintf(stderr, "usage: check_layout cycles ROOT FOLDER | check_layout platform ROOT\n");
  return 2;
}
