// The words of a Windows command line, as both Windows programs take them.
// Header only, standard C++ only, so that each program and its tests use it
// as it is.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quillfold::platform {

// The words of `line` (GetCommandLineW's text), the program's name first.
//
// The C runtime's rules (and CommandLineToArgvW's) take a backslash before a
// double quote as an escape, so the quoted folder `"E:\"` that Explorer
// passes for a drive root ("Send to", a drop on the program's icon) becomes
// `E:"`, and `"C:\dir\" "C:\sp ace\"` one garbled word. No Windows file name
// holds a double quote, and none of the programs' options takes one: here a
// double quote only ever starts or ends a quoted run, and is never part of a
// word, and every backslash is kept as it is. Words are parted by spaces and
// tabs outside quotes; `""` is an empty word. The program's name is taken as
// Windows takes it: up to the next quote when it begins with one, else up to
// the first space or tab.
inline std::vector<std::wstring> CommandLineWords(std::wstring_view line) {
  std::vector<std::wstring> words;
  const auto blank = [](wchar_t c) { return c == L' ' || c == L'\t'; };
  std::size_t at = 0;
  if (line.empty()) return words;
  if (line.front() == L'"') {
    const std::size_t end = line.find(L'"', 1);
    words.emplace_back(line.substr(1, end == std::wstring_view::npos ? std::wstring_view::npos : end - 1));
    at = end == std::wstring_view::npos ? line.size() : end + 1;
  } else {
    while (at < line.size() && !blank(line[at])) ++at;
    words.emplace_back(line.substr(0, at));
  }
  for (;;) {
    while (at < line.size() && blank(line[at])) ++at;
    if (at == line.size()) break;
    std::wstring word;
    bool quoted = false;
    for (; at < line.size() && (quoted || !blank(line[at])); ++at) {
      if (line[at] == L'"') {
        quoted = !quoted;
      } else {
        word.push_back(line[at]);
      }
    }
    words.push_back(std::move(word));
  }
  return words;
}

}  // namespace quillfold::platform
