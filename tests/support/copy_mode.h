// What the test compressor writes in its default mode: "QF" and the block
// reversed, so a stream never equals the block it came from.
#pragma once

#include <algorithm>
#include <vector>

namespace quillfold::testing {

template <typename Byte>
std::vector<Byte> CopyModeStreamOf(const std::vector<Byte>& raw) {
  std::vector<Byte> out(raw.size() + 2);
  out[0] = 'Q';
  out[1] = 'F';
  std::reverse_copy(raw.begin(), raw.end(), out.begin() + 2);
  return out;
}

}  // namespace quillfold::testing
