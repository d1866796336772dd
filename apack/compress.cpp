// Compress(): parse, then encode; and the encoder every parse goes through.
#include <cassert>

#include "apack/apack.h"
#include "apack/bitwriter.h"
#include "apack/items.h"

namespace apack {

std::optional<Bytes> EncodeItems(std::span<const std::uint8_t> data, std::span<const Item> items) {
  BitWriter writer(StreamBound(data.size()));
  writer.PutByte(data[0]);
  bool last_was_match = false;
  std::size_t pos = 1;
  for (const Item& item : items) {
    switch (item.kind) {
      case ItemKind::kLiteral:
        writer.PutBit(0);
        writer.PutByte(data[pos]);
        last_was_match = false;
        break;
      case ItemKind::kSingle:
        writer.PutBits(0b111, 3);
        writer.PutBits(item.offset, 4);
        last_was_match = false;
        break;
      case ItemKind::kShort:
        writer.PutBits(0b110, 3);
        writer.PutByte(static_cast<std::uint8_t>(item.offset << 1 | (item.length - format::kShortMinLength)));
        last_was_match = true;
        break;
      case ItemKind::kNormal:
        writer.PutBits(0b10, 2);
        writer.PutGamma((item.offset >> 8) + (last_was_match ? 2u : 3u));
        writer.PutByte(static_cast<std::uint8_t>(item.offset & 0xFF));
        writer.PutGamma(item.length - format::NormalLengthBias(item.offset));
        last_was_match = true;
        break;
      case ItemKind::kRepeat:
        assert(!last_was_match);
        writer.PutBits(0b10, 2);
        writer.PutGamma(format::kRepeatMarker);
        writer.PutGamma(item.length);
        last_was_match = true;
        break;
    }
    pos += item.length;
  }
  assert(pos == data.size());
  writer.PutBits(0b110, 3);  // end marker: a short match at offset 0
  writer.PutByte(0);
  return std::move(writer).Finish();
}

Bytes Compress(std::span<const std::uint8_t> data) {
  if (data.empty() || data.size() >= kMaxCompressSize) return {};
  if (std::optional<Bytes> stream = EncodeItems(data, ParseOptimal(data))) return *std::move(stream);
  // A parse never costs more than all literals, so this is only a safety net.
  const std::vector<Item> literals(data.size() - 1);
  return EncodeItems(data, literals).value();
}

}  // namespace apack
