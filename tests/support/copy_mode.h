// What the test compressor writes in its default mode: "QF" and the block
// reversed, so a stream never equals the block it came from; and that undone.
// The test compressor, the tests and the engine fuzz targets all use this one
// header, so the mode and its inverse cannot drift apart.
#pragma once

#include <algorithm>
#include <optional>
#include <vector>

namespace quillfold::testing {

template <typename Byte>
std::vector<Byte> CopyModeStreamOf(const std::vector<Byte>& raw) {
  std::vector<Byte> out;
  out.reserve(raw.size() + 2);
  out.push_back(static_cast<Byte>('Q'));
  out.push_back(static_cast<Byte>('F'));
  for (auto byte = raw.rbegin(); byte != raw.rend(); ++byte) out.push_back(*byte);
  return out;
}

// The block behind a copy-mode stream; nullopt when `stream` is not one.
template <typename Byte>
std::optional<std::vector<Byte>> UndoCopyModeStreamOf(const std::vector<Byte>& stream) {
  if (stream.size() < 2 || stream[0] != static_cast<Byte>('Q') || stream[1] != static_cast<Byte>('F')) {
    return std::nullopt;
  }
  return std::vector<Byte>(stream.rbegin(), stream.rend() - 2);
}

}  // namespace quillfold::testing
