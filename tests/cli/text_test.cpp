// The columns quillfold-cli's status line counts: two for East Asian wide
// characters and emoji, none for combining marks, one for the rest, as the
// C library counts them; and the end of a text cut to a number of columns
// never splits a character from its marks.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "cli/text.h"

#ifndef _WIN32
#include <clocale>
#include <cwchar>
#endif

namespace quillfold::cli {
namespace {

TEST(IsUtf8, TellsWellFormedTextFromStrayBytes) {
  for (const char* good : {"", "plain.nes", "caf\xC3\xA9.nes", "\xEF\xBF\xBD", "\xF0\x9F\x8E\xAE"}) {
    EXPECT_TRUE(IsUtf8(good)) << ShownInTerminal(good);
  }
  // A lone Latin-1 byte, a cut sequence, an overlong form, a surrogate, past U+10FFFF.
  for (const char* bad : {"caf\xE9.nes", "\xC3", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80"}) {
    EXPECT_FALSE(IsUtf8(bad)) << ShownInTerminal(bad);
  }
}

TEST(DisplayWidth, CountsTheColumnsATerminalGives) {
  const struct {
    const char* text;
    std::size_t columns;
  } cases[] = {
      {"", 0},
      {"game_k.nes", 10},
      {"\u6f22\u5b57", 4},                 // CJK ideographs
      {"\ud55c\uad6d\uc5b4", 6},           // Hangul syllables
      {"\uff26\uff35\uff2c\uff2c", 8},     // fullwidth Latin
      {"\u30b2\u30fc\u30e0", 6},           // katakana
      {"e\u0301", 1},                      // a combining acute accent
      {"a\u0300\u0301\u0302b", 2},         // several marks on one letter
      {"\U0001f3ae\U0001f600", 4},         // emoji
      {"\u00e9\u00df\u0416\u05d0", 4},     // precomposed Latin, Cyrillic, Hebrew: one each
      {"\\u202e", 6},                      // an escape as ShownInTerminal writes it
      {"\xff", 1},                         // a stray byte: one replacement
  };
  for (const auto& c : cases) EXPECT_EQ(DisplayWidth(c.text), c.columns) << c.text;
}

TEST(DisplayWidth, LastColumnsKeepsWholeCharacters) {
  const struct {
    const char* text;
    std::size_t columns;
    const char* end;
  } cases[] = {
      {"abcdef", 3, "def"},
      {"abc", 10, "abc"},
      {"abc", 0, ""},
      {"\u6f22\u5b57\u6f22\u5b57", 5, "\u6f22\u5b57"},  // a wide character that does not fit whole is left out
      {"\u6f22\u5b57\u6f22\u5b57", 6, "\u5b57\u6f22\u5b57"},
      {"abe\u0301", 1, "e\u0301"},                          // the mark stays with its letter
      {"ae\u0301\u0302", 1, "e\u0301\u0302"},
      {"x\U0001f3aey", 2, "y"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LastColumns(c.text, c.columns), c.end) << c.text << " in " << c.columns;
    EXPECT_LE(DisplayWidth(LastColumns(c.text, c.columns)), c.columns) << c.text;
  }
}

#ifndef _WIN32
// The tables agree with the C library's wcwidth for every character it gives
// a width and that is shown as it is (the Windows build has no wcwidth).
TEST(DisplayWidth, AgreesWithTheCLibraryForEveryCharacter) {
  const char* old_locale = std::setlocale(LC_CTYPE, nullptr);
  const std::string restore = old_locale != nullptr ? old_locale : "C";
  ASSERT_NE(std::setlocale(LC_CTYPE, "C.UTF-8"), nullptr);
  int compared = 0;
  for (char32_t code = 0xA0; code <= 0x10FFFF; ++code) {
    if (code >= 0xD800 && code <= 0xDFFF) continue;
    const int expected = wcwidth(static_cast<wchar_t>(code));
    if (expected < 0) continue;
    std::string utf8;
    if (code < 0x800) {
      utf8 = {static_cast<char>(0xC0 | (code >> 6)), static_cast<char>(0x80 | (code & 0x3F))};
    } else if (code < 0x10000) {
      utf8 = {static_cast<char>(0xE0 | (code >> 12)), static_cast<char>(0x80 | ((code >> 6) & 0x3F)),
              static_cast<char>(0x80 | (code & 0x3F))};
    } else {
      utf8 = {static_cast<char>(0xF0 | (code >> 18)), static_cast<char>(0x80 | ((code >> 12) & 0x3F)),
              static_cast<char>(0x80 | ((code >> 6) & 0x3F)), static_cast<char>(0x80 | (code & 0x3F))};
    }
    if (ShownInTerminal(utf8) != utf8) continue;  // escaped, so shown in ASCII
    ASSERT_EQ(DisplayWidth(utf8), static_cast<std::size_t>(expected)) << "U+" << std::hex << static_cast<std::uint32_t>(code);
    ++compared;
  }
  std::setlocale(LC_CTYPE, restore.c_str());
  EXPECT_GT(compared, 100000);
}
#endif

}  // namespace
}  // namespace quillfold::cli
