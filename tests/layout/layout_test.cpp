// The layout checks themselves, on small trees made here: they find every
// folder, a cycle and a stray platform macro, and pass a tree without.
#include <gtest/gtest.h>

#include <fstream>

#include "tests/layout/layout_check.h"
#include "tests/support/support.h"

namespace quillfold::layout {
namespace {

namespace fs = std::filesystem;

void Put(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

TEST(IncludeCycle, FoundAcrossUnitsAndNamedInOrder) {
  const testing::ScratchDir root;
  const fs::path lib = root.path() / "lib";
  // a.cpp -> b, b.cpp -> c, c.h -> a: a cycle only through .cpp files and a header.
  Put(lib / "a.h", "#pragma once\n#include <vector>\n");
  Put(lib / "a.cpp", "#include \"lib/a.h\"\n#include \"lib/b.h\"\n");
  Put(lib / "b.h", "#pragma once\n");
  Put(lib / "b.cpp", "#include \"lib/b.h\"\n  #  include \"lib/c.h\"\n");
  Put(lib / "c.h", "#pragma once\n#include \"lib/a.h\"\n#include \"other/x.h\"\n");
  const IncludeGraph graph = ReadIncludeGraph(lib, "lib");
  EXPECT_EQ(graph.units, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(FindCycle(graph), (std::vector<std::string>{"a", "b", "c", "a"}));

  // Cut one arrow: no cycle any more; a unit's own header and other folders never count.
  Put(lib / "c.h", "#pragma once\n#include \"lib/c.h\"\n#include \"lib/sub/a.h\"\n#include \"other/a.h\"\n");
  EXPECT_TRUE(FindCycle(ReadIncludeGraph(lib, "lib")).empty());
}

TEST(IncludeCycle, TwoUnitsIncludingEachOtherIsACycle) {
  const testing::ScratchDir root;
  Put(root.path() / "e" / "pack.cpp", "#include \"e/unpack.h\"\n");
  Put(root.path() / "e" / "unpack.h", "#include \"e/pack.h\"\n");
  Put(root.path() / "e" / "pack.h", "#pragma once\n");
  EXPECT_EQ(FindCycle(ReadIncludeGraph(root.path() / "e", "e")),
            (std::vector<std::string>{"pack", "unpack", "pack"}));
}

// Every folder with sources is found, build and hidden folders left out; a
// library's include/ and internal/ folders go with its sources, so that a
// cycle through its headers is found.
TEST(IncludeCycle, EveryFolderIsFoundWithItsHeaderFolders) {
  const testing::ScratchDir root;
  const fs::path r = root.path();
  Put(r / "lib" / "a.cpp", "#include \"lib/a.h\"\n#include \"lib/b.h\"\n");
  Put(r / "lib" / "include" / "lib" / "a.h", "#pragma once\n");
  Put(r / "lib" / "internal" / "lib" / "b.h", "#pragma once\n#include \"lib/c.h\"\n");
  Put(r / "lib" / "c.cpp", "#include \"lib/a.h\"\n");
  Put(r / "ui" / "qt" / "w.cpp", "int w;\n");
  Put(r / "docs" / "notes.md", "#include \"lib/a.h\"\n");
  Put(r / "tool" / "include" / "kit" / "k.h", "#pragma once\n");
  Put(r / "build-x" / "gen.cpp", "int g;\n");
  Put(r / ".git" / "hook.h", "int h;\n");
  EXPECT_EQ(SourceFolders(r), (std::vector<SourceFolder>{
                                  {r / "lib", "lib"}, {r / "tool" / "include" / "kit", "kit"}, {r / "ui" / "qt", "ui/qt"}}));
  EXPECT_EQ(FindCycle(ReadIncludeGraph(r / "lib", "lib")), (std::vector<std::string>{"a", "b", "c", "a"}));
}

TEST(PlatformMacro, EveryPlatformsMacroIsFound) {
  const testing::ScratchDir root;
  const fs::path r = root.path();
  Put(r / "a" / "win.cpp", "#ifdef _WIN32\n#endif\n");
  Put(r / "a" / "linux.cpp", "#if defined(__linux__)\n#endif\n");
  Put(r / "a" / "mac.h", "#ifdef __APPLE__\n#endif\n");
  Put(r / "a" / "unix.cpp", "#ifdef __unix__\n#endif\n#ifdef _WIN32\n#endif\n");
  Put(r / "a" / "plain.cpp", "#ifdef __GLIBC__\n#endif\n#ifdef SYS_pidfd_open\n#endif\n");
  using Found = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(FilesWithPlatformMacros(r, {}, {}), (Found{{"a/linux.cpp", "__linux__"},
                                                       {"a/mac.h", "__APPLE__"},
                                                       {"a/unix.cpp", "_WIN32"},
                                                       {"a/unix.cpp", "__unix__"},
                                                       {"a/win.cpp", "_WIN32"}}));
  EXPECT_EQ(FilesWithPlatformMacros(r, {"a"}, {}), Found{});
}

TEST(PlatformMacro, FoundOutsideTheAllowedFilesOnly) {
  const testing::ScratchDir root;
  const fs::path r = root.path();
  Put(r / "lib" / "posix.cpp", "int f() { return 1; }\n");
  Put(r / "lib" / "mixed.cpp", "#ifdef _WIN32\n#endif\n");
  Put(r / "lib" / "sub" / "mixed.h", "#if defined(_WIN32)\n#endif\n");
  Put(r / "lib" / "CMakeLists.txt", "if(_WIN32)\nendif()\n");
  Put(r / "lib" / "allowed.cpp", "#ifdef _WIN32\n#endif\n");
  Put(r / "lib" / "notes.md", "_WIN32\n");
  Put(r / "tests" / "t.cpp", "#ifdef _WIN32\n#endif\n");
  Put(r / "build-win" / "gen.h", "#define _WIN32\n");
  EXPECT_EQ(FilesMentioning(r, "_WIN32", {"tests"}, {"lib/allowed.cpp"}),
            (std::vector<std::string>{"lib/CMakeLists.txt", "lib/mixed.cpp", "lib/sub/mixed.h"}));
  fs::remove(r / "lib" / "mixed.cpp");
  fs::remove(r / "lib" / "sub" / "mixed.h");
  fs::remove(r / "lib" / "CMakeLists.txt");
  EXPECT_TRUE(FilesMentioning(r, "_WIN32", {"tests"}, {"lib/allowed.cpp"}).empty());
}

}  // namespace
}  // namespace quillfold::layout
