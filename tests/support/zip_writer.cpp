/*
 * Builds zip archives in memory, with the header fields written byte by byte. MakeZip goes through
 * the items once, appending local header, name and body to the archive while it gathers the
 * matching central directory records in a second buffer. That buffer follows the last entry, and
 * the end records close the archive. An item may override its recorded CRC and sizes, but offsets
 * come from the real write positions, so a reader still finds every entry.
 */
#include "tests/support/zip_writer.h"

#include <zlib.h>

#include <stdexcept>

namespace quillfold::testing {
namespace {

// Low byte first on any host; bits above the field's width are dropped, so 0x12345 is written as
// 45 23.
void Put16(Bytes& out, std::uint64_t v) {
  for (int i = 0; i < 2; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void Put32(Bytes& out, std::uint64_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void Put64(Bytes& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void Append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }
void Append(Bytes& out, const std::string& more) { out.insert(out.end(), more.begin(), more.end()); }

std::uint32_t Crc(const Bytes& data) {
  return static_cast<std::uint32_t>(crc32_z(crc32(0, Z_NULL, 0), data.data(), data.size()));
}

// In a 32-bit field this sends the reader to the ZIP64 record for the real value.
constexpr std::uint64_t kSaturated = 0xFFFFFFFF;

}  // namespace

Bytes Deflate(const Bytes& data) {
  z_stream stream{};
  // Negative window bits make zlib leave out its header and checksum trailer.
  if (deflateInit2(&stream, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  // Room for the worst case, so one deflate call with Z_FINISH can end the stream and any status
  // but Z_STREAM_END is a failure.
  Bytes out(deflateBound(&stream, static_cast<uLong>(data.size())));
  stream.next_in = const_cast<Bytef*>(data.data());
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = out.data();
  stream.avail_out = static_cast<uInt>(out.size());
  const int status = deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  // Comes before the status check so that zlib's state is freed even when the function throws.
  deflateEnd(&stream);
  if (status != Z_STREAM_END) throw std::runtime_error("deflate did not finish");
  return out;
}

Bytes UnicodePathExtra(const std::string& raw_name, const std::string& utf8_name) {
  Bytes field;
  Put16(field, 0x7075);
  // The 5 covers the version byte and the CRC: a 7-byte name gives a length of 12.
  Put16(field, 5 + utf8_name.size());
  field.push_back(1);
  // The CRC is of the raw name, letting a reader notice a field that no longer matches its entry's
  // name.
  Put32(field, crc32(0, reinterpret_cast<const Bytef*>(raw_name.data()), static_cast<uInt>(raw_name.size())));
  Append(field, utf8_name);
  return field;
}

Bytes MakeZip(const std::vector<ZipItem>& items, const ZipLayout& layout) {
  Bytes zip = layout.prefix;
  const std::uint64_t base = zip.size();
  Bytes directory;
  for (const ZipItem& item : items) {
    const Bytes body = item.method == 8 ? Deflate(item.data) : item.data;
    const std::uint32_t crc = item.crc.value_or(Crc(item.data));
    const std::uint64_t size = item.size.value_or(item.data.size());
    const std::uint64_t compressed = item.compressed.value_or(body.size());
    // Taken before the header is written and without the prefix: after a 100-byte prefix the first
    // entry is still at 0.
    const std::uint64_t offset = zip.size() - base;
    const std::uint16_t flags = static_cast<std::uint16_t>(item.flags | (item.descriptor ? 0x0008 : 0));

    Bytes zip64_local;
    if (item.zip64) {
      Put16(zip64_local, 0x0001);
      Put16(zip64_local, 16);
      // Uncompressed size comes first here, the reverse of the descriptor's order.
      Put64(zip64_local, item.descriptor ? 0 : size);
      Put64(zip64_local, item.descriptor ? 0 : compressed);
    }
    // Local header.
    Put32(zip, 0x04034b50);
    Put16(zip, item.zip64 ? 45 : 20);
    Put16(zip, flags);
    Put16(zip, item.method);
    Put16(zip, 0);       // time
    Put16(zip, 0x21);    // date: 1980-01-01
    Put32(zip, item.descriptor ? 0 : crc);
    // ZIP64 takes precedence over the descriptor: with both, this stays saturated and the zeros go
    // in the extra field.
    Put32(zip, item.zip64 ? kSaturated : item.descriptor ? 0 : compressed);
    Put32(zip, item.zip64 ? kSaturated : item.descriptor ? 0 : size);
    Put16(zip, item.name.size());
    Put16(zip, zip64_local.size());
    Append(zip, item.name);
    Append(zip, zip64_local);
    Append(zip, body);
    if (item.descriptor) {
      if (item.descriptor_signature) Put32(zip, 0x08074b50);
      Put32(zip, crc);
      if (item.zip64) {
        Put64(zip, compressed);
        Put64(zip, size);
      } else {
        Put32(zip, compressed);
        Put32(zip, size);
      }
    }

    Bytes extra;
    if (item.zip64) {
      Put16(extra, 0x0001);
      Put16(extra, 24);
      // The directory holds the recorded values even when a descriptor left zeros in the local
      // header.
      Put64(extra, size);
      Put64(extra, compressed);
      Put64(extra, offset);
    }
    Append(extra, item.extra);
    // Central directory record.
    Put32(directory, 0x02014b50);
    Put16(directory, static_cast<std::uint64_t>(item.host) << 8 | 45);
    Put16(directory, item.zip64 ? 45 : 20);
    Put16(directory, flags);
    Put16(directory, item.method);
    Put16(directory, 0);
    Put16(directory, 0x21);
    Put32(directory, crc);
    Put32(directory, item.zip64 ? kSaturated : compressed);
    Put32(directory, item.zip64 ? kSaturated : size);
    Put16(directory, item.name.size());
    Put16(directory, extra.size());
    Put16(directory, 0);  // comment
    Put16(directory, 0);  // disk
    Put16(directory, 0);  // internal attributes
    Put32(directory, 0);  // external attributes
    Put32(directory, item.zip64 ? kSaturated : offset);
    Append(directory, item.name);
    Append(directory, extra);
  }
  const std::uint64_t directory_offset = zip.size() - base;
  Append(zip, directory);
  if (layout.zip64_end) {
    const std::uint64_t zip64_end = zip.size() - base;
    Put32(zip, 0x06064b50);
    // Counts the bytes after this field: 2 + 2 + 4 + 4 + 4 * 8 = 44.
    Put64(zip, 44);
    Put16(zip, 45);
    Put16(zip, 45);
    Put32(zip, 0);
    Put32(zip, 0);
    Put64(zip, items.size());
    Put64(zip, items.size());
    Put64(zip, directory.size());
    Put64(zip, directory_offset);
    Put32(zip, 0x07064b50);
    Put32(zip, 0);
    Put64(zip, zip64_end);
    Put32(zip, 1);
  }
  Put32(zip, 0x06054b50);
  Put16(zip, 0);
  Put16(zip, 0);
  Put16(zip, layout.zip64_end ? 0xFFFF : items.size());
  Put16(zip, layout.zip64_end ? 0xFFFF : items.size());
  Put32(zip, layout.zip64_end ? kSaturated : directory.size());
  Put32(zip, layout.zip64_end ? kSaturated : directory_offset);
  Put16(zip, layout.comment.size());
  Append(zip, layout.comment);
  return zip;
}

}  // namespace quillfold::testing
