// What a look at one packed ROM found, as data: its layout, its state, the
// fault that made it so (each with a stable code) and the sizes its header
// gives. The test and the listing of packed ROMs (engine/inspect.h) hand on
// one for each file; the unpack reads packed ROMs by the same verdicts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillfold {

// The two packed layouts: AP32 (header, CHR stream, PRG stream) and APRG
// (header, table of 16 bank offsets, 16 bank streams).
enum class PackedLayout { kAp32, kAprg };

// "AP32" or "APRG", the tag.
std::string_view LayoutName(PackedLayout layout);

// What a file looked at turned out to be.
enum class RomState {
  kGood,        // a packed ROM whose header fits the file (and, tested, whose streams depack as it says)
  kDamaged,     // it carries a tag, but its header or a stream is wrong
  kNotPacked,   // no tag: a plain iNES ROM or another file
  kUnreadable,  // the file, the archive or the entry could not be read
};

// Why, for a front end to act on; RomReport::reason words it.
enum class RomFault {
  kNone,
  kPlainRom,        // not packed: an iNES header without a tag
  kNotRom,          // not packed: no iNES header at all
  kCannotRead,      // the system or the archive could not give the bytes
  kTooShort,        // tagged, but no room for a stream or the bank table
  kTooLarge,        // larger than any packed ROM can be
  kPastEnd,         // a length or offset in the header does not fit the file's size
  kBadTable,        // the APRG bank table does not start at 64, or an entry is malformed or out of order
  kBadCount,        // the header's PRG count does not go with the layout (APRG: 16 banks)
  kStreamCorrupt,   // a stream breaks a rule of the format
  kStreamCutShort,  // a stream ends before its end marker
  kStreamTooLong,   // a stream depacks to more than the header gives
  kStreamTooShort,  // a stream depacks to fewer bytes than the header gives
  kTrailingBytes,   // bytes after a stream's end marker
};

// The fault's code, stable for scripts as the diagnostics' codes are (see the
// README's table): "not-packed", "not-ines", "input-unreadable", "too-short",
// "too-large", "past-end", "bad-bank-table", "bad-prg-count",
// "stream-corrupt", "stream-cut-short", "stream-too-long",
// "stream-too-short", "trailing-bytes"; empty for kNone.
std::string_view FaultCode(RomFault fault);

// One file (or zip entry) looked at.
struct RomReport {
  std::string input;  // its path, or "ARCHIVE:ENTRY"
  RomState state = RomState::kGood;
  RomFault fault = RomFault::kNone;
  std::string reason;  // empty when good
  std::optional<PackedLayout> layout;  // the tag, when it carries one
  std::uint64_t packed_size = 0;       // the file's size, 0 when it could not be read
  std::uint32_t prg_size = 0;          // as the header gives them, with `layout`
  std::uint32_t chr_size = 0;

  // The size of the plain iNES ROM it unpacks to: header, PRG and CHR.
  std::uint64_t unpacked_size() const { return 16 + std::uint64_t{prg_size} + chr_size; }
};

}  // namespace quillfold
