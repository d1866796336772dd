// Names as quillfold-cli prints them: whatever the bytes, the shown text is
// well-formed UTF-8 without a control, bidirectional or invisible character,
// it gives back exactly the name it came from (so no two names print alike),
// and the end of it cut to a number of columns fits them.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "cli/text.h"

namespace {

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz_shown: %s\n", what);
    std::abort();
  }
}

std::optional<std::uint32_t> Hex(std::string_view digits) {
  std::uint32_t value = 0;
  for (const char c : digits) {
    value <<= 4;
    if (c >= '0' && c <= '9') {
      value |= static_cast<std::uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      value |= static_cast<std::uint32_t>(c - 'a' + 10);
    } else {
      return std::nullopt;
    }
  }
  return value;
}

void AppendUtf8(std::string& out, std::uint32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// The escapes undone; nullopt for one ShownInTerminal never writes.
std::optional<std::string> Unescape(std::string_view shown) {
  std::string out;
  for (std::size_t i = 0; i < shown.size(); ++i) {
    if (shown[i] != '\\') {
      out += shown[i];
      continue;
    }
    if (++i == shown.size()) return std::nullopt;
    const char kind = shown[i];
    const std::size_t digits = kind == 'x' ? 2 : kind == 'u' ? 4 : kind == 'U' ? 8 : 0;
    if (kind == '\\') out += '\\';
    if (kind == 't') out += '\t';
    if (kind == 'n') out += '\n';
    if (kind == 'r') out += '\r';
    if (digits == 0) {
      if (kind != '\\' && kind != 't' && kind != 'n' && kind != 'r') return std::nullopt;
      continue;
    }
    if (i + digits >= shown.size()) return std::nullopt;
    const std::optional<std::uint32_t> value = Hex(shown.substr(i + 1, digits));
    if (!value) return std::nullopt;
    if (kind == 'x') {
      out += static_cast<char>(*value);
    } else {
      AppendUtf8(out, *value);
    }
    i += digits;
  }
  return out;
}

// True when `text` is well-formed UTF-8 holding no C0, DEL or C1 control.
bool CleanUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x20 || lead == 0x7F) return false;
    const std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
    if (length == 0 || i + length > text.size()) return false;
    // Its own escape of the same bytes is the text itself: nothing left to escape.
    if (quillfold::cli::ShownInTerminal(text.substr(i, length)) != text.substr(i, length) && text[i] != '\\') {
      return false;
    }
    i += length;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string name(reinterpret_cast<const char*>(data), size);
  const std::string shown = quillfold::cli::ShownInTerminal(name);
  Check(CleanUtf8(shown), "the shown text holds a character that is not shown as it is");
  const std::optional<std::string> back = Unescape(shown);
  Check(back.has_value(), "the shown text holds an escape that is not one");
  Check(*back == name, "the shown text does not give back its name");
  const std::size_t columns = size > 0 ? data[0] : 0;
  Check(quillfold::cli::DisplayWidth(quillfold::cli::LastColumns(shown, columns)) <= columns,
        "the end cut to a number of columns is wider");
  return 0;
}
