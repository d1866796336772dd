// Looking at packed ROMs where they lie (a memory card, a folder, a zip)
// without writing anything: what each header says, read against the file's
// size, and, for a test, whether every stream depacks within its bounds to
// exactly the size the header gives. Results are data; a front end words them.
//
//   quillfold::InspectTally tally = quillfold::InspectPackedRoms(
//       {"/media/card"}, {.decode = true}, {.on_rom = [](const quillfold::RomReport& r) { Show(r); }});
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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

// Bytes from the start of a file that say everything a header can: the
// iNES header and, for APRG, the bank table.
inline constexpr std::size_t kPackedHeadSize = 16 + 64;

// Where one stream of a packed ROM lies, and what it must depack to.
struct PackedStream {
  enum class Kind { kChr, kPrg, kBank };
  Kind kind = Kind::kPrg;
  int bank = 0;              // for kBank
  std::uint64_t offset = 0;  // from the start of the file
  std::uint64_t length = 0;
  std::uint32_t size = 0;    // the bytes the header says it holds once depacked

  // "CHR", "PRG", "bank 3": the stream as a reason names it.
  std::string Name() const;
};

// What the header of a packed ROM says, read against its file's size.
struct PackedHeader {
  PackedLayout layout = PackedLayout::kAp32;
  std::array<std::uint8_t, 16> header{};
  std::uint64_t file_size = 0;
  std::uint32_t prg_size = 0;  // the depacked PRG and CHR, as the header gives them
  std::uint32_t chr_size = 0;
  std::vector<PackedStream> streams;  // in the file's order: CHR then PRG, or bank 0 to 15
};

// The verdict on a header: `header` is set whenever the tag is there and the
// streams' extents fit the file (the fault may then still be kBadCount).
struct HeaderReading {
  RomState state = RomState::kGood;
  RomFault fault = RomFault::kNone;
  std::string reason;  // empty when good
  std::optional<PackedHeader> header;
};

// Reads a packed ROM's header from `head`, the first bytes of the file
// (kPackedHeadSize, or the whole file when it is shorter), and the file's
// size. Reads nothing else: the streams are not looked at.
HeaderReading ReadPackedHeader(std::span<const std::uint8_t> head, std::uint64_t file_size);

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

// Looks at the bytes of one file: `bytes` is the whole file of `file_size`
// bytes, or, without `decode` (a listing), at least its first kPackedHeadSize.
// With `decode` every stream is depacked within its bounds and must give
// exactly the size the header gives and end where the stream does.
RomReport InspectBytes(std::span<const std::uint8_t> bytes, std::uint64_t file_size, bool decode);

// The counts of an inspection so far.
struct InspectTally {
  std::size_t total = 0;       // files and entries to look at
  std::size_t done = 0;
  std::size_t good = 0;
  std::size_t damaged = 0;
  std::size_t not_packed = 0;
  std::size_t unreadable = 0;  // files, entries, archives and folders
  // Of the good ones: the PRG, CHR and packed bytes.
  std::uint64_t prg_bytes = 0;
  std::uint64_t chr_bytes = 0;
  std::uint64_t packed_bytes = 0;
  std::uint64_t unpacked_bytes = 0;  // what they unpack to, headers included
  std::string current;  // the file whose report is awaited next
};

struct InspectOptions {
  // Depack every stream (a test); false reads the headers and sizes only (a listing).
  bool decode = true;
  // Files looked at at once: 0 for one on each core.
  int jobs = 0;
  // Raised from outside: nothing more is started or handed on.
  const std::atomic<bool>* stop = nullptr;
};

struct InspectHooks {
  // Each file's report, in the order of the paths (a folder's files sorted
  // by name), on the calling thread.
  std::function<void(const RomReport& report)> on_rom;
  // A line for no file, at its place: a folder that holds no ROM or cannot
  // be read, an archive that holds no ROM.
  std::function<void(const std::string& line)> on_note;
  // After each report and before the first.
  std::function<void(const InspectTally& tally)> on_progress;
};

// Looks at every packed ROM the paths stand for: files as named, every .nes
// and .zip file inside a folder and its subfolders, the .nes entries of a zip
// archive. Relative paths are taken from the current folder. Writes nothing.
InspectTally InspectPackedRoms(const std::vector<std::string>& paths, const InspectOptions& options,
                               const InspectHooks& hooks);

}  // namespace quillfold
