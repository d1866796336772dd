// A reader of .zip archives: the central directory (ZIP64 records included),
// each entry's local header and data descriptor, names in UTF-8 or CP437, and
// the bytes of stored and deflated entries, inflated by zlib under a hard cap
// and checked against their CRC-32. It reads the archive and nothing else: it
// never writes a file and knows nothing of what the entries hold.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillfold::archive {

using Bytes = std::vector<std::uint8_t>;

// Where an archive's bytes are read from. ReadAt may be called from several
// threads at once.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual std::uint64_t size() const = 0;
  // Fills `out` with the bytes at `offset`; false when they are not all there
  // or cannot be read.
  virtual bool ReadAt(std::uint64_t offset, std::span<std::uint8_t> out) const = 0;
  // Lets go of any handle held on the bytes until the next read, so that many
  // archives can wait their turn without holding a file open each.
  virtual void Release() const {}
};

// The file at `path` (UTF-8). nullptr, with `error` set to the system's
// reason, when it cannot be opened.
std::unique_ptr<ByteSource> FileSource(const std::string& path, std::string* error);
// The bytes of `data`, which must outlive the source.
std::unique_ptr<ByteSource> MemorySource(std::span<const std::uint8_t> data);

// Compression methods an entry may give (the common ones, for the names).
enum Method : std::uint16_t {
  kStored = 0,
  kDeflated = 8,
};
// "deflate64", "bzip2", "LZMA", ... for a method number; "unknown" for one
// no zip writer is known to use.
std::string_view MethodName(std::uint16_t method);

// One entry of the central directory.
struct ZipEntry {
  std::string name;                 // UTF-8, folders separated as stored
  std::uint16_t flags = 0;          // general purpose bits
  std::uint16_t method = 0;
  std::uint32_t crc32 = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t size = 0;           // the size the directory gives once inflated
  std::uint64_t local_header = 0;   // offset of the local header in the file
  std::uint64_t data_end_limit = 0; // the entry's bytes end at or before this offset

  // Bit 0 (traditional or strong encryption; AES entries set it too).
  bool encrypted() const { return (flags & 0x0001) != 0; }
  // A name ending in "/" (or "\") stands for a folder.
  bool is_folder() const;
};

// What went wrong reading an archive or an entry.
enum class ZipFault {
  kNone,
  kDamaged,     // not a zip archive, truncated, or inconsistent records
  kEncrypted,
  kMethod,      // neither stored nor deflated
  kCrc,         // the bytes do not match the CRC-32 the directory gives
  kTooLarge,    // declared or inflated beyond the caller's limit
};

struct ZipError {
  ZipFault fault = ZipFault::kNone;
  // A sentence for the log, e.g. "Zip entry is encrypted: it cannot be read
  // without its password."
  std::string reason;
};

class ZipReader {
 public:
  // Reads the end records and the whole central directory. nullptr, with
  // `error` set, when the source is not a readable single-file zip archive.
  static std::unique_ptr<ZipReader> Open(std::unique_ptr<ByteSource> source, ZipError* error);

  // In the order of the central directory (the archive's order).
  const std::vector<ZipEntry>& entries() const { return entries_; }

  // The bytes of `entry`, inflated and checked against its CRC-32; nullopt,
  // with `error` set, when the entry is encrypted, uses another method, fails
  // its CRC, is damaged, or holds more than `limit` bytes (by its directory
  // record or once inflated: no more than `limit` + 1 bytes are ever held).
  // May be called from several threads at once.
  std::optional<Bytes> Extract(const ZipEntry& entry, std::uint64_t limit, ZipError* error) const;

  // Lets go of the archive's file until the next Extract (ByteSource::Release).
  void Release() const { source_->Release(); }

 private:
  explicit ZipReader(std::unique_ptr<ByteSource> source) : source_(std::move(source)) {}

  std::unique_ptr<ByteSource> source_;
  std::vector<ZipEntry> entries_;
};

// The name an entry is written under: its last part (after any "/" or "\"),
// without a drive ("C:"), with characters no Windows file name may hold
// (controls, <>:"|?*) replaced by "_". Empty for "", "." and "..".
std::string EntryFileName(std::string_view name);

// `bytes` read as CP437 (the zip format's default for names), in UTF-8.
std::string Cp437ToUtf8(std::string_view bytes);

// True when `bytes` is well-formed UTF-8 (no overlong forms or surrogates).
bool IsUtf8(std::string_view bytes);

}  // namespace quillfold::archive
