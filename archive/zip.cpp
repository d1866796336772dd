// The zip container, read from its end: the end of central directory record
// (and the ZIP64 locator and record before it), then every central directory
// record, then, per entry asked for, its local header, its bytes and its data
// descriptor. Every offset and length read from the archive is checked
// against the file before it is used, and no buffer is ever sized by what the
// archive claims beyond the caller's limit.
#include "archive/zip.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <limits>
#include <mutex>
#include <system_error>

#include "fileio/fileio.h"

namespace quillfold::archive {
namespace {

// Record signatures.
constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kZip64EndSignature = 0x06064b50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr std::uint32_t kCentralSignature = 0x02014b50;
constexpr std::uint32_t kLocalSignature = 0x04034b50;
constexpr std::uint32_t kDescriptorSignature = 0x08074b50;

// Fixed parts of the records.
constexpr std::size_t kEndSize = 22;
// The comment's length is a 16-bit field, which bounds how far from the end of the file the end
// record can begin.
constexpr std::size_t kLongestComment = 0xFFFF;
constexpr std::size_t kZip64LocatorSize = 20;
// The part up to and including the directory's offset; whatever may follow it in the record is not
// read.
constexpr std::size_t kZip64EndSize = 56;
constexpr std::size_t kCentralSize = 46;
constexpr std::size_t kLocalSize = 30;

// Extra fields.
constexpr std::uint16_t kZip64Extra = 0x0001;
constexpr std::uint16_t kUnicodePathExtra = 0x7075;

// General purpose bits.
constexpr std::uint16_t kEncryptedFlag = 0x0001;
// The writer did not know the CRC and sizes when it wrote the local header, so they follow the
// entry's bytes.
constexpr std::uint16_t kDescriptorFlag = 0x0008;
constexpr std::uint16_t kStrongEncryptionFlag = 0x0040;
constexpr std::uint16_t kUtf8Flag = 0x0800;
constexpr std::uint16_t kAesMethod = 99;

// Hosts ("version made by", high byte) whose zip writers store names in the
// system's own encoding, UTF-8 today, without saying so.
constexpr int kUnixHost = 3;
constexpr int kMacHost = 19;

// A central directory larger than this is refused rather than read.
constexpr std::uint64_t kLargestDirectory = 64u << 20;
// Bytes read from the archive, and inflated, at a time.
constexpr std::size_t kChunk = 64 * 1024;

// All ones in a 32-bit field means that the real value stands in a ZIP64 record or extra field.
constexpr std::uint32_t kSaturated32 = 0xFFFFFFFF;
constexpr std::uint16_t kSaturated16 = 0xFFFF;

// No bounds check here or in the two readers below: the caller must have made sure that the bytes
// exist.
std::uint16_t Le16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}
// Each byte is widened before its shift, since a top byte of 0x80 or more shifted by 24 would not
// fit an int. The bytes 50 4B 01 02 give 0x02014b50.
std::uint32_t Le32(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
         static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}
std::uint64_t Le64(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint64_t>(Le32(b, at)) | static_cast<std::uint64_t>(Le32(b, at + 4)) << 32;
}

ZipError Fault(ZipFault fault, std::string reason) { return ZipError{fault, std::move(reason)}; }
// Damaged and Truncated report the same fault kind and differ only in their wording.
ZipError Damaged(const std::string& what) { return Fault(ZipFault::kDamaged, "Zip archive is damaged: " + what + "."); }
ZipError Truncated(const std::string& what) {
  return Fault(ZipFault::kDamaged, "Zip archive is truncated: " + what + ".");
}

// Lets the functions below pass on the caller's pointer unchecked; a null one means that the
// reason is dropped.
void Set(ZipError* error, ZipError value) {
  if (error != nullptr) *error = std::move(value);
}

std::string Hex32(std::uint32_t value) {
  // Eight digits and the terminating zero that snprintf writes.
  std::array<char, 9> text{};
  std::snprintf(text.data(), text.size(), "%08X", static_cast<unsigned>(value));
  return text.data();
}

// A file, opened again on the first read after a Release.
class FileBytes final : public ByteSource {
 public:
  FileBytes(std::filesystem::path path, std::ifstream in, std::uint64_t size)
      : path_(std::move(path)), in_(std::move(in)), size_(size) {}
  std::uint64_t size() const override { return size_; }
  bool ReadAt(std::uint64_t offset, std::span<std::uint8_t> out) const override {
    // Compares with what is left instead of adding, as offset + out.size() could wrap. With a size
    // of 100, 20 bytes at 90 are refused because 20 > 10.
    if (offset > size_ || out.size() > size_ - offset) return false;
    if (out.empty()) return true;
    // Seek and read share the stream's one position, so both must happen under the same lock or
    // two threads would read from each other's places.
    const std::lock_guard lock(mutex_);
    if (!in_.is_open()) in_.open(path_, std::ios::binary);
    // An earlier failed read leaves its error bits set, and seekg would then fail too.
    in_.clear();
    in_.seekg(static_cast<std::streamoff>(offset), std::ios::beg);
    return static_cast<bool>(in_.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size())));
  }
  // Gives the file handle back while the object stays usable: size_ is kept for the bounds check,
  // and the next read that wants bytes opens path_ again.
  void Release() const override {
    const std::lock_guard lock(mutex_);
    in_.close();
  }

 private:
  const std::filesystem::path path_;
  mutable std::mutex mutex_;
  // Mutable because ReadAt and Release are const to their callers but move, open and close the
  // stream.
  mutable std::ifstream in_;
  const std::uint64_t size_;
};

class MemoryBytes final : public ByteSource {
 public:
  // Keeps a view and no copy, so the caller's bytes must outlive the source.
  explicit MemoryBytes(std::span<const std::uint8_t> data) : data_(data) {}
  std::uint64_t size() const override { return data_.size(); }
  bool ReadAt(std::uint64_t offset, std::span<std::uint8_t> out) const override {
    if (offset > data_.size() || out.size() > data_.size() - offset) return false;
    std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(offset), out.size(), out.begin());
    return true;
  }

 private:
  const std::span<const std::uint8_t> data_;
};

// `count` bytes at `offset`, nullopt when they are not all in the source.
std::optional<Bytes> ReadBytes(const ByteSource& source, std::uint64_t offset, std::uint64_t count) {
  // Must come before the allocation: it keeps a count taken from the archive from asking for more
  // memory than the source has bytes.
  if (offset > source.size() || count > source.size() - offset) return std::nullopt;
  Bytes data(static_cast<std::size_t>(count));
  if (!source.ReadAt(offset, data)) return std::nullopt;
  return data;
}

// The fields of the end records that locate the central directory.
struct DirectoryPlace {
  std::uint64_t offset = 0;   // as recorded
  std::uint64_t size = 0;
  std::uint64_t entries = 0;
  bool zip64 = false;
  // The ZIP64 record's place if there is one, otherwise the plain end record's. Open subtracts the
  // directory's size from it to find where the directory really begins.
  std::uint64_t ends_at = 0;  // where the records after the directory begin in the file
};

// Finds the end records. nullopt with `error` set when there are none or
// they cannot be right.
std::optional<DirectoryPlace> FindDirectory(const ByteSource& source, ZipError* error) {
  const std::uint64_t file_size = source.size();
  if (file_size < kEndSize) {
    Set(error, Fault(ZipFault::kDamaged, "Zip archive has no end of central directory record: "
                                         "it is truncated or not a zip archive."));
    return std::nullopt;
  }
  // At most 22 + 65535 + 20 = 65577 bytes: enough for an end record with the longest comment and
  // the ZIP64 locator in front of it.
  const std::uint64_t tail_size = std::min<std::uint64_t>(file_size, kEndSize + kLongestComment + kZip64LocatorSize);
  const std::uint64_t tail_at = file_size - tail_size;
  const std::optional<Bytes> tail = ReadBytes(source, tail_at, tail_size);
  if (!tail) {
    Set(error, Fault(ZipFault::kDamaged, "Zip archive cannot be read."));
    return std::nullopt;
  }
  // The last end record whose comment fits in the file.
  std::optional<std::size_t> end;
  // Goes backwards from the last place where a whole record fits. The test comes before the
  // decrement, so index 0 is tried too and the unsigned counter does not wrap inside the loop: a
  // tail of 100 bytes is searched from 78 down to 0.
  for (std::size_t at = tail->size() - kEndSize + 1; at-- > 0;) {
    // The comment may end before the file does, so bytes appended after the archive are tolerated.
    if (Le32(*tail, at) == kEndSignature && at + kEndSize + Le16(*tail, at + 20) <= tail->size()) {
      end = at;
      break;
    }
  }
  if (!end) {
    Set(error, Fault(ZipFault::kDamaged, "Zip archive has no end of central directory record: "
                                         "it is truncated or not a zip archive."));
    return std::nullopt;
  }
  const std::span<const std::uint8_t> record(tail->data() + *end, kEndSize);
  DirectoryPlace place;
  place.entries = Le16(record, 10);
  place.size = Le32(record, 12);
  place.offset = Le32(record, 16);
  place.ends_at = tail_at + *end;
  // This disk's number and the directory's first disk must be 0, and the entries on this disk must
  // be all the entries there are.
  bool one_disk = Le16(record, 4) == 0 && Le16(record, 6) == 0 && Le16(record, 8) == Le16(record, 10);

  // The locator has its place directly before the end record. Its presence, not a saturated field,
  // is what makes the archive count as ZIP64.
  if (*end >= kZip64LocatorSize && Le32(*tail, *end - kZip64LocatorSize) == kZip64LocatorSignature) {
    const std::span<const std::uint8_t> locator(tail->data() + *end - kZip64LocatorSize, kZip64LocatorSize);
    const std::uint64_t at = Le64(locator, 8);
    // A disk total of 0 is accepted as well as 1.
    one_disk = one_disk && Le32(locator, 4) == 0 && Le32(locator, 16) <= 1;
    const std::optional<Bytes> zip64 = ReadBytes(source, at, kZip64EndSize);
    // The order of the tests matters: once ReadBytes has succeeded, the record is known to lie in
    // the file, so at + kZip64EndSize cannot wrap. The record must also end before the locator
    // begins.
    if (!zip64 || Le32(*zip64, 0) != kZip64EndSignature ||
        at + kZip64EndSize > tail_at + *end - kZip64LocatorSize) {
      Set(error, Damaged("its ZIP64 end of central directory record is not where its locator says"));
      return std::nullopt;
    }
    one_disk = one_disk && Le32(*zip64, 16) == 0 && Le32(*zip64, 20) == 0 && Le64(*zip64, 24) == Le64(*zip64, 32);
    // These replace the values of the plain end record even where those were not saturated.
    place.entries = Le64(*zip64, 32);
    place.size = Le64(*zip64, 40);
    place.offset = Le64(*zip64, 48);
    place.zip64 = true;
    place.ends_at = at;
  } else if (place.size == kSaturated32 || place.offset == kSaturated32) {
    // A count of 0xFFFF alone is no reason to refuse, since an archive may really have 65535
    // entries; Open compares the count later.
    Set(error, Damaged("its ZIP64 end of central directory record is missing"));
    return std::nullopt;
  }
  if (!one_disk) {
    Set(error, Fault(ZipFault::kDamaged, "Zip archive is split into several files: only whole archives can be read."));
    return std::nullopt;
  }
  return place;
}

// The name a central directory record gives, in UTF-8.
std::string EntryName(std::string_view raw, std::uint16_t flags, int host, std::span<const std::uint8_t> extra) {
  // The sources of a name are tried from the most explicit to the least: the UTF-8 flag, the
  // Unicode path field, the host, and at last code page 437. That last one has a character for
  // each byte value, so there is no failure to report. A flag set on bytes that are not UTF-8 is
  // ignored.
  if ((flags & kUtf8Flag) != 0 && IsUtf8(raw)) return std::string(raw);
  // Info-ZIP's Unicode path field: version 1, the CRC-32 of the stored name,
  // the name in UTF-8. It stands only while the stored name is the one it was
  // made for.
  for (std::size_t at = 0; at + 4 <= extra.size();) {
    const std::uint16_t id = Le16(extra, at);
    const std::size_t length = Le16(extra, at + 2);
    // A field that claims more bytes than are left ends the search without an error, and the name
    // is then taken from the later choices.
    if (at + 4 + length > extra.size()) break;
    if (id == kUnicodePathExtra && length >= 5 && extra[at + 4] == 1) {
      const std::uint32_t name_crc =
          static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(raw.data()), static_cast<uInt>(raw.size())));
      // The name starts after 4 bytes of field header, 1 of version and 4 of CRC. The field's
      // length counts the last two, so a length of 12 leaves 7 bytes of name.
      const std::string_view unicode(reinterpret_cast<const char*>(extra.data() + at + 9), length - 5);
      if (Le32(extra, at + 5) == name_crc && IsUtf8(unicode)) return std::string(unicode);
    }
    at += 4 + length;
  }
  if ((host == kUnixHost || host == kMacHost) && IsUtf8(raw)) return std::string(raw);
  return Cp437ToUtf8(raw);
}

// Reads the ZIP64 extra field's values for the fields the record saturated,
// in their fixed order. False when a saturated field has no value there.
bool ReadZip64Extra(std::span<const std::uint8_t> extra, std::uint32_t size32, std::uint32_t compressed32,
                    std::uint32_t offset32, ZipEntry& entry) {
  // Stays empty when there is no ZIP64 field, which is an error only if one of the three values
  // turns out to be saturated.
  std::span<const std::uint8_t> values;
  for (std::size_t at = 0; at + 4 <= extra.size();) {
    const std::size_t length = Le16(extra, at + 2);
    if (at + 4 + length > extra.size()) break;
    if (Le16(extra, at) == kZip64Extra) {
      values = extra.subspan(at + 4, length);
      break;
    }
    at += 4 + length;
  }
  std::size_t next = 0;
  // The field has a slot only for saturated values, so `next` moves on just for those. If
  // compressed32 and offset32 are saturated but size32 is not, the compressed size is in bytes 0
  // to 7 and the offset in bytes 8 to 15.
  const auto take = [&](std::uint32_t field, std::uint64_t& value) {
    if (field != kSaturated32) return true;
    if (next + 8 > values.size()) return false;
    value = Le64(values, next);
    next += 8;
    return true;
  };
  // The calls must run in this order, size, compressed size, offset, because that is how the
  // values are stored; && evaluates from left to right and stops at the first one missing.
  return take(size32, entry.size) && take(compressed32, entry.compressed_size) && take(offset32, entry.local_header);
}

enum class Inflated { kEnded, kCapReached, kInputEnded, kInvalid };

// Inflates `compressed_size` bytes of raw deflate from `at` into `out`, which
// may grow to `cap` bytes and no further.
Inflated InflateEntry(const ByteSource& source, std::uint64_t at, std::uint64_t compressed_size, std::uint64_t cap,
                      Bytes& out) {
  // The zeroed struct has null allocator hooks, which makes zlib use its own, and no input yet,
  // which makes the first pass read some.
  z_stream stream{};
  // Negative window bits select raw deflate: a zip entry has no zlib header or checksum around its
  // data.
  if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) return Inflated::kInvalid;
  Bytes input(kChunk);
  std::uint64_t remaining = compressed_size;
  Inflated outcome = Inflated::kInvalid;
  for (;;) {
    if (stream.avail_in == 0) {
      const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, kChunk));
      if (count == 0 || !source.ReadAt(at, std::span(input.data(), count))) {
        outcome = Inflated::kInputEnded;
        break;
      }
      at += count;
      remaining -= count;
      stream.next_in = input.data();
      stream.avail_in = static_cast<uInt>(count);
    }
    // Output that has filled the cap without reaching the stream's end stops here, so `room` below
    // is at least 1.
    if (out.size() == cap) {
      outcome = Inflated::kCapReached;
      break;
    }
    const std::size_t before = out.size();
    const std::size_t room = static_cast<std::size_t>(std::min<std::uint64_t>(cap - before, kChunk));
    // The buffer grows by at most one chunk per pass. Growing may move it, so next_out is worked
    // out again after each resize.
    out.resize(before + room);
    stream.next_out = out.data() + before;
    stream.avail_out = static_cast<uInt>(room);
    const int status = inflate(&stream, Z_NO_FLUSH);
    // Cuts off what inflate did not fill: of 65536 bytes of room with avail_out at 65000, 536
    // stay.
    out.resize(before + room - stream.avail_out);
    if (status == Z_STREAM_END) {
      outcome = Inflated::kEnded;
      break;
    }
    // With room for output, Z_BUF_ERROR only asks for more input.
    if (status != Z_OK && !(status == Z_BUF_ERROR && stream.avail_in == 0)) break;
  }
  // The loop is left by break and not by return, so that zlib's state is freed here whatever the
  // outcome.
  inflateEnd(&stream);
  return outcome;
}

}  // namespace

std::unique_ptr<ByteSource> FileSource(const std::string& path, std::string* error) {
  const std::filesystem::path native = fileio::PathFromUtf8(path);
  std::error_code code;
  // The size taken here stays the bound for later reads, even if the file grows afterwards.
  const std::uintmax_t size = std::filesystem::file_size(native, code);
  if (code) {
    if (error != nullptr) *error = code.message();
    return nullptr;
  }
  std::ifstream in(native, std::ios::binary);
  if (!in) {
    if (error != nullptr) *error = "it cannot be opened";
    return nullptr;
  }
  // The stream is handed over open, so the first read does not open the file again.
  return std::make_unique<FileBytes>(native, std::move(in), size);
}

std::unique_ptr<ByteSource> MemorySource(std::span<const std::uint8_t> data) {
  // The span is passed on as a view, so `data` has to stay alive as long as the returned source.
  return std::make_unique<MemoryBytes>(data);
}

// Serves the wording of messages only: a method with a name here is not thereby readable, as
// Extract accepts just stored and deflated entries.
std::string_view MethodName(std::uint16_t method) {
  switch (method) {
    case 0: return "stored";
    case 1: return "shrunk";
    case 2: case 3: case 4: case 5: return "reduced";
    case 6: return "imploded";
    case 8: return "deflate";
    case 9: return "deflate64";
    case 10: return "PKWARE DCL imploded";
    case 12: return "bzip2";
    case 14: return "LZMA";
    case 18: return "IBM TERSE";
    case 19: return "IBM LZ77";
    case 20: case 93: return "zstd";
    case 94: return "MP3";
    case 95: return "xz";
    case 96: return "JPEG";
    case 97: return "WavPack";
    case 98: return "PPMd";
    case kAesMethod: return "AES encrypted";
    default: return "unknown";
  }
}

// Folders are told by a separator at the end of the name, in either style. The empty test comes
// first because back() needs at least one character.
bool ZipEntry::is_folder() const { return !name.empty() && (name.back() == '/' || name.back() == '\\'); }

// Reads and checks the whole directory before returning a reader, so a single bad record refuses
// the archive. `source` must not be null. Reading an entry's own local header and bytes is left to
// Extract.
std::unique_ptr<ZipReader> ZipReader::Open(std::unique_ptr<ByteSource> source, ZipError* error) {
  const std::optional<DirectoryPlace> place = FindDirectory(*source, error);
  if (!place) return nullptr;
  // A directory that does not end where the end records begin either sits
  // after bytes put in front of the archive (a self-extractor's program),
  // or is missing.
  std::uint64_t bias = 0;
  // Without this test the subtraction below could wrap.
  if (place->size > place->ends_at) {
    Set(error, Truncated("its central directory would begin before the file does"));
    return nullptr;
  }
  const std::uint64_t directory_at = place->ends_at - place->size;
  if (place->offset != directory_at) {
    // Only bytes in front of the archive can be made up for: a recorded offset of 5000 with the
    // directory found at 6000 gives a bias of 1000. An offset past the found place means missing
    // bytes. With ZIP64 the end record was already found at its recorded absolute position, so a
    // shift does not fit.
    if (place->zip64 || place->offset > directory_at) {
      Set(error, Truncated("its central directory is not where its end record says"));
      return nullptr;
    }
    bias = directory_at - place->offset;
  }
  // Has to precede ReadBytes, which allocates the whole size at once.
  if (place->size > kLargestDirectory) {
    Set(error, Fault(ZipFault::kTooLarge, "Zip archive has a central directory of " + std::to_string(place->size) +
                                              " bytes, more than the " + std::to_string(kLargestDirectory) +
                                              " that are read."));
    return nullptr;
  }
  const std::optional<Bytes> directory = ReadBytes(*source, directory_at, place->size);
  if (!directory) {
    Set(error, Fault(ZipFault::kDamaged, "Zip archive cannot be read."));
    return nullptr;
  }
  // With a bias the directory's place is only deduced, so it must prove itself by an entry's
  // signature. An empty directory behind such extra bytes is therefore refused too.
  if (bias != 0 && (directory->size() < 4 || Le32(*directory, 0) != kCentralSignature)) {
    Set(error, Truncated("its central directory is not where its end record says"));
    return nullptr;
  }

  // `source` is moved away here, so the directory had to be read before this line.
  std::unique_ptr<ZipReader> reader(new ZipReader(std::move(source)));
  std::vector<ZipEntry>& entries = reader->entries_;
  // The names and extra fields below are views into `directory` too; what an entry keeps must be
  // copied out of them.
  const std::span<const std::uint8_t> all(*directory);
  for (std::size_t at = 0; at < all.size();) {
    if (all.size() - at < kCentralSize || Le32(all, at) != kCentralSignature) {
      Set(error, Damaged("its central directory holds something that is not an entry's record"));
      return nullptr;
    }
    const std::span<const std::uint8_t> record = all.subspan(at, kCentralSize);
    const std::size_t name_length = Le16(record, 28);
    const std::size_t extra_length = Le16(record, 30);
    const std::size_t comment_length = Le16(record, 32);
    // The three lengths are 16-bit values, so their sum is at most 196605 and cannot overflow. The
    // test above keeps the subtraction from wrapping.
    if (all.size() - at - kCentralSize < name_length + extra_length + comment_length) {
      Set(error, Damaged("an entry's record runs past the end of its central directory"));
      return nullptr;
    }
    const std::string_view raw_name(reinterpret_cast<const char*>(all.data() + at + kCentralSize), name_length);
    const std::span<const std::uint8_t> extra = all.subspan(at + kCentralSize + name_length, extra_length);

    ZipEntry entry;
    entry.flags = Le16(record, 8);
    entry.method = Le16(record, 10);
    entry.crc32 = Le32(record, 16);
    const std::uint32_t compressed32 = Le32(record, 20);
    const std::uint32_t size32 = Le32(record, 24);
    const std::uint32_t offset32 = Le32(record, 42);
    // The 32-bit values go in first; ReadZip64Extra then overwrites just those that are saturated.
    entry.compressed_size = compressed32;
    entry.size = size32;
    entry.local_header = offset32;
    if (!ReadZip64Extra(extra, size32, compressed32, offset32, entry)) {
      Set(error, Damaged("an entry's ZIP64 sizes are missing"));
      return nullptr;
    }
    const std::uint16_t disk = Le16(record, 34);
    // A saturated disk number says that the real one is in the ZIP64 field; it is accepted without
    // being looked up.
    if (disk != 0 && disk != kSaturated16) {
      Set(error, Fault(ZipFault::kDamaged, "Zip archive is split into several files: only whole archives can be read."));
      return nullptr;
    }
    // The high byte of "version made by" is the host that EntryName uses to choose an encoding.
    entry.name = EntryName(raw_name, entry.flags, Le16(record, 4) >> 8, extra);
    // Both sides are still offsets as recorded, before the bias. A whole local header must fit
    // before the directory: if that is recorded at 5000, the last offset allowed is 4970.
    if (entry.local_header > directory_at - bias || directory_at - bias - entry.local_header < kLocalSize) {
      Set(error, Damaged("an entry's local header would lie inside or after its central directory"));
      return nullptr;
    }
    // From here on the offset is a real position in the file; the check above keeps this sum below
    // directory_at.
    entry.local_header += bias;
    entries.push_back(std::move(entry));
    at += kCentralSize + name_length + extra_length + comment_length;
  }
  // The plain end record holds only the low 16 bits of the count, so an archive of 70000 entries
  // says 4464. The ZIP64 count is compared in full.
  const std::uint64_t count_mask = place->zip64 ? std::numeric_limits<std::uint64_t>::max() : 0xFFFF;
  if ((entries.size() & count_mask) != place->entries) {
    Set(error, Damaged("its central directory holds " + std::to_string(entries.size()) + " entries, its end record says " +
                       std::to_string(place->entries)));
    return nullptr;
  }

  // Each entry's bytes end before the next local header in the file (or the
  // directory): two entries sharing bytes are the mark of a zip bomb, which
  // makes a small archive inflate to many copies of one large entry.
  std::vector<std::uint64_t> starts;
  starts.reserve(entries.size());
  for (const ZipEntry& entry : entries) starts.push_back(entry.local_header);
  // Sorted because directory order need not be file order, and both searches below depend on it.
  std::sort(starts.begin(), starts.end());
  if (std::adjacent_find(starts.begin(), starts.end()) != starts.end()) {
    Set(error, Damaged("two of its entries begin at the same place"));
    return nullptr;
  }
  for (ZipEntry& entry : entries) {
    // Finds the first start after this entry's own. With starts 0, 500 and 900 and the directory
    // at 1200, the limits are 500, 900 and 1200; Extract holds the entry's bytes to them.
    const auto next = std::upper_bound(starts.begin(), starts.end(), entry.local_header);
    entry.data_end_limit = next == starts.end() ? directory_at : *next;
  }
  return reader;
}

// Tests that need no reading come first, then the local header, the bytes, the CRC and the
// descriptor. `entry` should be one that this reader's Open filled in, since data_end_limit is
// worked out there.
std::optional<Bytes> ZipReader::Extract(const ZipEntry& entry, std::uint64_t limit, ZipError* error) const {
  if (entry.encrypted() || (entry.flags & kStrongEncryptionFlag) != 0 || entry.method == kAesMethod) {
    Set(error, Fault(ZipFault::kEncrypted, "Zip entry is encrypted: it cannot be read without its password."));
    return std::nullopt;
  }
  if (entry.method != kStored && entry.method != kDeflated) {
    Set(error, Fault(ZipFault::kMethod, "Zip entry is compressed with method " + std::to_string(entry.method) + " (" +
                                            std::string(MethodName(entry.method)) +
                                            "): only stored and deflated entries can be read."));
    return std::nullopt;
  }
  // The buffers below are sized by entry.size, so it has to be held to the caller's limit before
  // them.
  if (entry.size > limit) {
    Set(error, Fault(ZipFault::kTooLarge, "Zip entry is " + std::to_string(entry.size) + " bytes, more than the " +
                                              std::to_string(limit) + " that are read."));
    return std::nullopt;
  }

  const std::optional<Bytes> local = ReadBytes(*source_, entry.local_header, kLocalSize);
  if (!local || Le32(*local, 0) != kLocalSignature) {
    Set(error, Damaged("an entry's local header is missing"));
    return std::nullopt;
  }
  // The local header has flags of its own, which may mark an entry as encrypted when the directory
  // does not.
  const std::uint16_t local_flags = Le16(*local, 6);
  if ((local_flags & (kEncryptedFlag | kStrongEncryptionFlag)) != 0) {
    Set(error, Fault(ZipFault::kEncrypted, "Zip entry is encrypted: it cannot be read without its password."));
    return std::nullopt;
  }
  if (Le16(*local, 8) != entry.method) {
    Set(error, Damaged("an entry's local header and its central directory record give different methods"));
    return std::nullopt;
  }
  const bool has_descriptor = (local_flags & kDescriptorFlag) != 0;
  // With a descriptor this field may still be zero, so the CRC is compared after the data instead.
  if (!has_descriptor && Le32(*local, 14) != entry.crc32) {
    Set(error, Damaged("an entry's local header and its central directory record give different CRCs"));
    return std::nullopt;
  }
  // The name and extra lengths must come from the local header, as its extra field may differ in
  // length from the directory's.
  const std::uint64_t data_at = entry.local_header + kLocalSize + Le16(*local, 26) + Le16(*local, 28);
  // The first test keeps the subtraction in the second from wrapping.
  if (data_at > entry.data_end_limit || entry.compressed_size > entry.data_end_limit - data_at) {
    Set(error, entry.data_end_limit > source_->size() || data_at + entry.compressed_size > source_->size()
                   ? Truncated("an entry runs past the end of the file")
                   : Damaged("an entry runs into the next one"));
    return std::nullopt;
  }

  Bytes data;
  if (entry.method == kStored) {
    // Equal sizes also mean that reading entry.size bytes stays inside the range just checked for
    // compressed_size.
    if (entry.compressed_size != entry.size) {
      Set(error, Damaged("a stored entry's two sizes differ"));
      return std::nullopt;
    }
    std::optional<Bytes> stored = ReadBytes(*source_, data_at, entry.size);
    if (!stored) {
      Set(error, Truncated("an entry runs past the end of the file"));
      return std::nullopt;
    }
    data = std::move(*stored);
  } else {
    // One byte past the declared size tells an entry that inflates to more
    // than it says, without ever holding more.
    const std::uint64_t cap = entry.size + 1;
    // Reserving all of it now lets InflateEntry grow the buffer without moving it.
    data.reserve(static_cast<std::size_t>(cap));
    const Inflated outcome = InflateEntry(*source_, data_at, entry.compressed_size, cap, data);
    if (outcome == Inflated::kCapReached) {
      // Reaching the cap means entry.size + 1 bytes came out. As entry.size is at most `limit`,
      // cap > limit holds only when the two are equal: with a limit of 100, a declared 100 gives
      // kTooLarge, while a declared 60 is a damaged record.
      Set(error, cap > limit ? Fault(ZipFault::kTooLarge, "Zip entry inflates to more than the " + std::to_string(limit) +
                                                              " bytes that are read.")
                             : Damaged("an entry inflates to more than the " + std::to_string(entry.size) +
                                       " bytes its record gives"));
      return std::nullopt;
    }
    if (outcome == Inflated::kInputEnded) {
      Set(error, Damaged("an entry's deflate stream ends early"));
      return std::nullopt;
    }
    if (outcome != Inflated::kEnded) {
      Set(error, Damaged("an entry's deflate stream is not valid"));
      return std::nullopt;
    }
    // Catches the opposite case, a stream that ends properly but gives too few bytes.
    if (data.size() != entry.size) {
      Set(error, Damaged("an entry inflates to " + std::to_string(data.size()) + " bytes, its record gives " +
                         std::to_string(entry.size)));
      return std::nullopt;
    }
  }

  // crc32_z takes a size_t length, where crc32 takes a uInt that could cut a large entry's size
  // short.
  const auto crc = static_cast<std::uint32_t>(
      crc32_z(crc32(0, Z_NULL, 0), data.data(), static_cast<z_size_t>(data.size())));
  if (crc != entry.crc32) {
    Set(error, Fault(ZipFault::kCrc, "Zip entry fails its CRC check (its bytes give " + Hex32(crc) + ", its record " +
                                         Hex32(entry.crc32) + "): the archive is damaged."));
    return std::nullopt;
  }
  if (has_descriptor) {
    // The descriptor after the bytes repeats the CRC, behind an optional signature.
    const std::uint64_t descriptor_at = data_at + entry.compressed_size;
    // Eight bytes cover the optional signature and the CRC; the sizes after them are not read. The
    // range check before the data keeps the subtraction from wrapping. Fewer than 4 bytes of room
    // cannot hold a CRC and count as a missing descriptor.
    const std::uint64_t room = std::min<std::uint64_t>(8, entry.data_end_limit - descriptor_at);
    const std::optional<Bytes> descriptor = ReadBytes(*source_, descriptor_at, room);
    const bool found = descriptor && ((room >= 4 && Le32(*descriptor, 0) == entry.crc32) ||
                                      (room >= 8 && Le32(*descriptor, 0) == kDescriptorSignature &&
                                       Le32(*descriptor, 4) == entry.crc32));
    if (!found) {
      Set(error, Damaged("an entry's data descriptor is missing or gives another CRC"));
      return std::nullopt;
    }
  }
  // Clears whatever an earlier failed call left in the caller's error.
  Set(error, {});
  return data;
}

// Reduces an entry's name to its last part, cut at either kind of separator: "a/b\c.txt" gives
// "c.txt". A folder's name such as "docs/" gives an empty string, which callers must expect.
std::string EntryFileName(std::string_view name) {
  const std::size_t cut = name.find_last_of("/\\");
  if (cut != std::string_view::npos) name.remove_prefix(cut + 1);
  // "C:x.txt" becomes "x.txt". This has to run before the replacement below, which would turn the
  // colon into an underscore and keep the letter.
  if (name.size() >= 2 && name[1] == ':' &&
      ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'))) {
    name.remove_prefix(2);
  }
  // Tested after the drive is removed, so that "C:.." is caught as well.
  if (name == "." || name == "..") return {};
  std::string file(name);
  for (char& c : file) {
    const auto byte = static_cast<unsigned char>(c);
    // Replaces control bytes and characters that Windows does not allow in file names. Bytes from
    // 0x80 up are left alone, which keeps UTF-8 sequences whole.
    if (byte < 0x20 || byte == 0x7F || std::string_view("<>:\"|?*").find(c) != std::string_view::npos) c = '_';
  }
  return file;
}

std::string Cp437ToUtf8(std::string_view bytes) {
  // Code points of 0x80-0xFF.
  static constexpr std::array<std::uint16_t, 128> kHigh = {
      0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE,
      0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6,
      0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA,
      0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502,
      0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514,
      0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
      0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C,
      0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
      0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320,
      0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
  };
  std::string text;
  text.reserve(bytes.size());
  for (const char c : bytes) {
    // Made unsigned first, because a plain char may be negative and would then pass for ASCII.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80) {
      text += c;
      continue;
    }
    // 0x81 maps to U+00FC and is written as C3 BC; 0xC4 maps to U+2500 and becomes E2 94 80. The
    // table holds 16-bit values, so three bytes are enough for each.
    const unsigned point = kHigh[byte - 0x80u];
    if (point < 0x800) {
      text += static_cast<char>(0xC0 | point >> 6);
    } else {
      text += static_cast<char>(0xE0 | point >> 12);
      text += static_cast<char>(0x80 | (point >> 6 & 0x3F));
    }
    text += static_cast<char>(0x80 | (point & 0x3F));
  }
  return text;
}

// Accepts only well-formed UTF-8, and the empty string too. EntryName relies on that to tell real
// UTF-8 from names in another encoding.
bool IsUtf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    std::size_t length = 0;
    std::uint32_t point = 0;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if ((lead & 0xE0) == 0xC0) {
      length = 2;
      point = lead & 0x1Fu;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3;
      point = lead & 0x0Fu;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4;
      point = lead & 0x07u;
    } else {
      // A continuation byte where a character should start, or a lead byte of 0xF8 and above.
      return false;
    }
    // A sequence cut off by the end of the text is refused before its missing bytes would be read.
    if (bytes.size() - i < length) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(bytes[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      point = point << 6 | (next & 0x3Fu);
    }
    // The smallest code point that needs each length, indexed by length, so that overlong forms
    // are refused: C0 AF decodes to 0x2F, below the 0x80 that two bytes require. Surrogates and
    // values above 0x10FFFF are refused with them.
    static constexpr std::array<std::uint32_t, 5> kSmallest = {0, 0, 0x80, 0x800, 0x10000};
    if (point < kSmallest[length] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

}  // namespace quillfold::archive
