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
        writer.PutPrefix(format::kLiteralPrefix);
        writer.PutByte(data[pos]);
        last_was_match = false;
        break;
      case ItemKind::kSingle:
        writer.PutPrefix(format::kSinglePrefix);
        writer.PutBits(item.offset, format::kSingleOffsetBits);
        last_was_match = false;
        break;
      case ItemKind::kShort:
        writer.PutPrefix(format::kShortPrefix);
        writer.PutByte(static_cast<std::uint8_t>(item.offset << 1 | (item.length - format::kShortMinLength)));
        last_was_match = true;
        break;
      case ItemKind::kNormal:
        writer.PutPrefix(format::kMatchPrefix);
        writer.PutGamma((item.offset >> 8) + format::OffsetHighBias(last_was_match));
        writer.PutByte(static_cast<std::uint8_t>(item.offset & 0xFF));
        writer.PutGamma(item.length - format::NormalLengthBias(item.offset));
        last_was_match = true;
        break;
      case ItemKind::kRepeat:
        assert(!last_was_match);
        writer.PutPrefix(format::kMatchPrefix);
        writer.PutGamma(format::kRepeatMarker);
        writer.PutGamma(item.length);
        last_was_match = true;
        break;
    }
    pos += item.length;
  }
  assert(pos == data.size());
  writer.PutPrefix(format::kShortPrefix);  // the end marker: a short match at offset 0
  writer.PutByte(format::kEndMarkerByte);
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
