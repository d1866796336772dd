// apack: compressor and depacker for the aPLib bitstream carried by packed ROMs.
//
//   std::vector<uint8_t> stream = apack::Compress(data);          // bare stream
//   apack::DecodeResult r = apack::Decompress(stream, limit);       // r.status == Status::kOk
//
// The optional 24-byte "AP32" header can be put in front with AddHeader and is
// recognised by Decompress (tag, header size and stream CRC must all match).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace apack {

using Bytes = std::vector<std::uint8_t>;

// Compresses `data` into a bare stream. `data` must not be empty (an empty
// input has no valid stream) and must be shorter than kMaxCompressSize;
// returns an empty vector otherwise. Memory use grows with the input: the
// match finder's and the parse's tables for each input byte, plus the
// parse's table of arrivals, which does not grow with it (apack_bench
// reports the program's peak).
inline constexpr std::size_t kMaxCompressSize = std::size_t{1} << 31;
Bytes Compress(std::span<const std::uint8_t> data);

enum class Status {
  kOk,
  kCorrupt,    // the stream breaks a rule of the format (bad offset, no R0 yet, ...)
  kTruncated,  // the stream ends before its end marker
  kTooLarge,   // the output would exceed the caller's limit
};
std::string_view StatusName(Status status);

struct DecodeResult {
  Status status = Status::kCorrupt;
  Bytes data;                 // the depacked bytes; partial unless status is kOk
  std::size_t consumed = 0;   // stream bytes read, end marker included
};

inline constexpr std::size_t kDefaultMaxSize = 16u << 20;

// Depacks a bare stream or one behind the AP32 header. Never reads past
// `stream` and never produces more than `max_size` bytes.
DecodeResult Decompress(std::span<const std::uint8_t> stream,
                        std::size_t max_size = kDefaultMaxSize);

// CRC-32 (reflected EDB88320h, as in zlib).
std::uint32_t Crc32(std::span<const std::uint8_t> data);

// `stream` (a bare stream of `original`) behind the 24-byte header.
Bytes AddHeader(std::span<const std::uint8_t> stream, std::span<const std::uint8_t> original);

}  // namespace apack
