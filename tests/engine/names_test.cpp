// Output names: where the extension is cut and what is appended.
#include <gtest/gtest.h>

#include "engine/batch.h"

namespace quillfold {
namespace {

TEST(InStrRev2, FindsLastOccurrenceOneBased) {
  EXPECT_EQ(InStrRev2("a.b.nes", "."), 4);
  EXPECT_EQ(InStrRev2("game", "."), 0);
  EXPECT_EQ(InStrRev2("", "."), 0);
  EXPECT_EQ(InStrRev2(".", "."), 1);
  EXPECT_EQ(InStrRev2("aAa", "A"), 2);  // exact, case-sensitive
}

TEST(OutputPath, CutsAtTheLastDotOfTheFileName) {
  struct Case {
    const char* in;
    const char* separators;
    const char* out;
  };
  const Case cases[] = {
      {R"(C:\roms\game.nes)", "\\/", R"(C:\roms\game_k.nes)"},
      {R"(C:\roms\GAME.NES)", "\\/", R"(C:\roms\GAME_k.nes)"},
      {R"(C:\roms\a.b.nes)", "\\/", R"(C:\roms\a.b_k.nes)"},
      {R"(C:\roms\game)", "\\/", R"(C:\roms\game_k.nes)"},
      // A dot in a folder's name is not an extension.
      {R"(C:\old.roms\game)", "\\/", R"(C:\old.roms\game_k.nes)"},
      {"C:/old.roms/game", "\\/", "C:/old.roms/game_k.nes"},
      {"/roms/old.set/game", "/", "/roms/old.set/game_k.nes"},
      {"/roms/old.set/game.nes", "/", "/roms/old.set/game_k.nes"},
      {"game.nes", "/", "game_k.nes"},
      {"dir/sub/x.y.z", "/", "dir/sub/x.y_k.nes"},
      // On POSIX a backslash is part of a name.
      {R"(/roms/a\b.c)", "/", R"(/roms/a\b_k.nes)"},
  };
  for (const Case& c : cases) EXPECT_EQ(OutputPath(c.in, c.separators), c.out) << c.in;
}

}  // namespace
}  // namespace quillfold
