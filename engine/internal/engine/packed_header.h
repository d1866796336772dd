// The packed ROM's header read against its file's size, one stream depacked
// within the bounds the header sets, and the verdict on one file: what the
// unpack, the verification, the test and the listing of packed ROMs all read
// them by. The layouts, states and faults are the face's (engine/rom_report.h).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/rom_report.h"

namespace quillfold {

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

// No packed ROM is larger: the header, a CHR stream whose 24-bit length the
// header holds, and a PRG stream (or the bank streams behind a table of 24-bit
// offsets) for at most 256 KB, which no stream needs more than four bytes a
// byte for.
inline constexpr std::uint64_t kLargestPackedRom = 16 + 2 * (std::uint64_t{1} << 24);

// One stream depacked within its bounds.
struct StreamCheck {
  RomFault fault = RomFault::kNone;  // kNone, or one of the kStream* faults and kTrailingBytes
  std::size_t depacked = 0;          // bytes it gave, when it ended cleanly

  // Why stream `what` ("PRG", "bank 3") is refused, when it had to give
  // `size` bytes (`from` says where that size comes from: "its header gives").
  std::string Reason(const std::string& what, std::size_t size, const std::string& from) const;
};

// Depacks `stream` into no more than `size` bytes, into `out` when it is not
// null. It must give exactly `size` bytes and end exactly where the stream does.
StreamCheck DepackWithin(std::span<const std::uint8_t> stream, std::size_t size, std::vector<std::uint8_t>* out);

// Looks at the bytes of one file: `bytes` is the whole file of `file_size`
// bytes, or, without `decode` (a listing), at least its first kPackedHeadSize.
// With `decode` every stream is depacked within its bounds and must give
// exactly the size the header gives and end where the stream does.
RomReport InspectBytes(std::span<const std::uint8_t> bytes, std::uint64_t file_size, bool decode);

}  // namespace quillfold
