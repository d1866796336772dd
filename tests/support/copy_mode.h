// What the test compressor writes in its default mode: "QF" and the block
// reversed, so a stream never equals the block it came from.
#pragma once

#include <algorithm>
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

}  // namespace quillfold::testing
