// A small zip writer for tests and benchmarks: archives of chosen entries,
// deflated by zlib or stored, and the faults a reader must refuse (wrong
// CRCs and sizes, encryption bits, other methods, ZIP64 records, data
// descriptors) set field by field.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quillfold::testing {

using Bytes = std::vector<std::uint8_t>;

struct ZipItem {
  std::string name;
  Bytes data;
  // 8 deflates `data` with zlib, 0 stores it; any other number stores `data`
  // as it is under that method.
  std::uint16_t method = 8;
  std::uint16_t flags = 0;   // added to the general purpose bits (1: encrypted, 0x800: UTF-8 name)
  bool descriptor = false;   // CRC and sizes in a data descriptor after the bytes (bit 3)
  bool descriptor_signature = true;
  bool zip64 = false;        // 32-bit sizes and offset saturated, the values in ZIP64 extra fields
  std::uint8_t host = 0;     // "version made by" high byte (0 MS-DOS, 3 Unix)
  Bytes extra;               // more extra fields for the central directory record
  std::optional<std::uint32_t> crc;           // recorded instead of the real CRC-32
  std::optional<std::uint64_t> size;          // recorded instead of the real size
  std::optional<std::uint64_t> compressed;    // recorded instead of the real compressed size
};

struct ZipLayout {
  bool zip64_end = false;  // ZIP64 end record and locator, the end record's fields saturated
  Bytes prefix;            // bytes before the archive (a self-extractor's program)
  std::string comment;
};

// The archive of `items`, in order.
Bytes MakeZip(const std::vector<ZipItem>& items, const ZipLayout& layout = {});

// Raw deflate of `data` (no zlib header), as zip entries hold it.
Bytes Deflate(const Bytes& data);

// Info-ZIP's Unicode path extra field for an entry stored under `raw_name`.
Bytes UnicodePathExtra(const std::string& raw_name, const std::string& utf8_name);

}  // namespace quillfold::testing
