#include "cli/text.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <span>

namespace quillfold::cli {
namespace {

struct CodeRange {
  char32_t first;
  char32_t last;
};

#include "cli/unicode_tables.inc"

bool InRanges(std::span<const CodeRange> ranges, char32_t code) {
  const auto after = std::upper_bound(ranges.begin(), ranges.end(), code,
                                      [](char32_t value, const CodeRange& range) { return value < range.first; });
  return after != ranges.begin() && code <= std::prev(after)->last;
}

// The well-formed UTF-8 sequence at the start of `text`: its length (0 when
// there is none: overlong forms, surrogates and values past U+10FFFF are not
// well formed) and the code point it stands for.
struct Decoded {
  std::size_t length = 0;
  char32_t code = 0;
};

Decoded DecodeUtf8(std::string_view text) {
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = at(0);
  if (lead < 0x80) return {1, lead};
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  char32_t code = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    code = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    code = lead & 0x0Fu;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    code = lead & 0x07u;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {};
  }
  if (text.size() < length) return {};
  if (at(1) < low || at(1) > high) return {};
  for (std::size_t i = 1; i < length; ++i) {
    if (i > 1 && (at(i) < 0x80 || at(i) > 0xBF)) return {};
    code = (code << 6) | (at(i) & 0x3Fu);
  }
  return {length, code};
}

void AppendHex(std::string& out, std::uint32_t value, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += kHex[(value >> shift) & 15u];
}

void AppendByteEscape(std::string& out, unsigned char byte) {
  switch (byte) {
    case '\t':
      out += "\\t";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    default:
      out += "\\x";
      AppendHex(out, byte, 2);
  }
}

// Columns a code point takes (controls are escaped before this is asked).
std::size_t Columns(char32_t code) {
  if (code < 0x300) return 1;  // nothing below the combining marks takes other than one
  if (InRanges(kZeroWidthRanges, code)) return 0;
  return InRanges(kDoubleWidthRanges, code) ? 2 : 1;
}

// One character of text and the columns it takes; a stray byte (never in
// escaped text) counts as one, as the replacement a terminal draws for it.
struct Step {
  std::size_t length;
  std::size_t columns;
};

Step StepAt(std::string_view text) {
  const Decoded next = DecodeUtf8(text);
  if (next.length == 0) return {1, 1};
  return {next.length, Columns(next.code)};
}

}  // namespace

bool IsUtf8(std::string_view text) {
  while (!text.empty()) {
    const std::size_t length = DecodeUtf8(text).length;
    if (length == 0) return false;
    text.remove_prefix(length);
  }
  return true;
}

std::string ShownInTerminal(std::string_view line) {
  // Where the backslash separates folders (Windows) it is part of every path
  // and of no name, and is left as it is.
  constexpr bool backslash_separates = std::filesystem::path::preferred_separator == '\\';
  std::string out;
  out.reserve(line.size());
  while (!line.empty()) {
    const Decoded next = DecodeUtf8(line);
    const auto lead = static_cast<unsigned char>(line[0]);
    if (next.length == 0 || next.code < 0x20 || next.code == 0x7F) {
      AppendByteEscape(out, lead);
      line.remove_prefix(1);
      continue;
    }
    if (next.code >= 0x80 && next.code <= 0x9F) {
      // C1 controls, C2 80 to C2 9F in UTF-8.
      AppendByteEscape(out, lead);
      AppendByteEscape(out, static_cast<unsigned char>(line[1]));
    } else if (next.code == '\\' && !backslash_separates) {
      out += "\\\\";
    } else if (next.code >= 0xA0 && InRanges(kHiddenRanges, next.code)) {
      const bool wide = next.code > 0xFFFF;
      out += wide ? "\\U" : "\\u";
      AppendHex(out, next.code, wide ? 8 : 4);
    } else {
      out.append(line.substr(0, next.length));
    }
    line.remove_prefix(next.length);
  }
  return out;
}

std::size_t DisplayWidth(std::string_view text) {
  std::size_t columns = 0;
  while (!text.empty()) {
    const Step step = StepAt(text);
    columns += step.columns;
    text.remove_prefix(step.length);
  }
  return columns;
}

std::string_view LastColumns(std::string_view text, std::size_t columns) {
  // Drops whole characters from the front until the rest fits; a combining
  // mark goes with the character before it.
  std::size_t width = DisplayWidth(text);
  while (width > columns && !text.empty()) {
    const Step first = StepAt(text);
    width -= first.columns;
    text.remove_prefix(first.length);
    while (!text.empty() && StepAt(text).columns == 0) text.remove_prefix(StepAt(text).length);
  }
  return text;
}

}  // namespace quillfold::cli
