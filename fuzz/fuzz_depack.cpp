// Arbitrary bytes as a stream (bare or headered): the depacker must return a
// status without reading or writing out of bounds, respect its size limit,
// and whatever it depacks must pack and depack back to the same bytes.
#include <cstdlib>

#include "apack/apack.h"

namespace {
constexpr std::size_t kLimit = 1u << 20;
// Packing is far slower than depacking: only small outputs are packed
// again, which keeps each run quick; fuzz_roundtrip packs larger inputs.
constexpr std::size_t kRecompressLimit = 128;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> stream(data, size);
  const apack::DecodeResult result = apack::Decompress(stream, kLimit);
  if (result.consumed > size || result.data.size() > kLimit) std::abort();
  if (result.status == apack::Status::kOk && !result.data.empty() &&
      result.data.size() <= kRecompressLimit) {
    const apack::Bytes again = apack::Compress(result.data);
    const apack::DecodeResult back = apack::Decompress(again, kLimit);
    if (back.status != apack::Status::kOk || back.data != result.data) std::abort();
  }
  return 0;
}
