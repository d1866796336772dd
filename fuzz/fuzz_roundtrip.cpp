// Arbitrary data must pack into a stream no larger than all literals would
// be, that depacks to exactly that data and is read to its last byte.
#include <algorithm>
#include <cstdlib>

#include "apack/apack.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  const apack::Bytes stream = apack::Compress(input);
  if (size == 0) {
    if (!stream.empty()) std::abort();
    return 0;
  }
  if (stream.size() > size + size / 8 + 4) std::abort();
  const apack::DecodeResult result = apack::Decompress(stream, size);
  if (result.status != apack::Status::kOk || result.consumed != stream.size()) std::abort();
  if (result.data.size() != size || !std::equal(result.data.begin(), result.data.end(), data)) {
    std::abort();
  }
  return 0;
}
