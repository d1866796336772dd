// The parts of apack_lib that both directions use: CRC-32, the header, status names.
#include <array>

#include "apack/apack.h"
#include "apack/format.h"

namespace apack {
namespace {

constexpr std::array<std::uint32_t, 256> MakeCrcTable() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t n = 0; n < 256; ++n) {
    std::uint32_t c = n;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[n] = c;
  }
  return table;
}
constexpr std::array<std::uint32_t, 256> kCrcTable = MakeCrcTable();

void PutLe32(Bytes& out, std::size_t value) {
  const auto v = static_cast<std::uint32_t>(value);
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

}  // namespace

std::string_view StatusName(Status status) {
  switch (status) {
    case Status::kOk: return "ok";
    case Status::kCorrupt: return "corrupt stream";
    case Status::kTruncated: return "truncated stream";
    case Status::kTooLarge: return "depacked data exceeds the size limit";
  }
  return "unknown status";
}

std::uint32_t Crc32(std::span<const std::uint8_t> data) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (const std::uint8_t byte : data) crc = kCrcTable[(crc ^ byte) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

Bytes AddHeader(std::span<const std::uint8_t> stream, std::span<const std::uint8_t> original) {
  Bytes out(std::begin(format::kHeaderTag), std::end(format::kHeaderTag));
  out.reserve(format::kHeaderSize + stream.size());
  PutLe32(out, format::kHeaderSize);
  PutLe32(out, stream.size());
  PutLe32(out, Crc32(stream));
  PutLe32(out, original.size());
  PutLe32(out, Crc32(original));
  out.insert(out.end(), stream.begin(), stream.end());
  return out;
}

}  // namespace apack
