// Text as a terminal shows it: names made safe and unambiguous to print, and
// the columns that text takes on the screen.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quillfold::cli {

// `line` as it may be printed. Control characters (C0, DEL, C1) and bytes
// that are not UTF-8 become \xHH escapes (\t, \n, \r for those three);
// characters that are not drawn or look like a plain space (bidirectional
// controls such as U+202E, zero-width characters such as U+200B, U+2028,
// spaces other than U+0020, unassigned code points) become \uHHHH or
// \UHHHHHHHH; and a backslash that is not a folder separator here becomes
// \\. So a file name cannot move the cursor, recolour the terminal, start a
// line that looks like a log line of its own, or print like another name.
std::string ShownInTerminal(std::string_view line);

// True when `text` is well-formed UTF-8 throughout (as ShownInTerminal reads it).
bool IsUtf8(std::string_view text);

// Columns `text` (UTF-8 as ShownInTerminal gives it) takes on a terminal:
// two for East Asian wide and emoji characters, none for combining marks,
// one for the rest.
std::size_t DisplayWidth(std::string_view text);

// The longest end of `text` that takes at most `columns` columns.
std::string_view LastColumns(std::string_view text, std::size_t columns);

}  // namespace quillfold::cli
