#include "engine/packed_header.h"

#include <algorithm>

#include "apack/apack.h"
#include "engine/ines.h"

namespace quillfold {
namespace {

static_assert(kLargestPackedRom == ines::kHeaderSize + 2 * (std::uint64_t{ines::kLargestStreamOrOffset} + 1));
static_assert(kPackedHeadSize == ines::kHeaderSize + ines::kBankTableSize);

HeaderReading Verdict(RomState state, RomFault fault, std::string reason) {
  return {.state = state, .fault = fault, .reason = std::move(reason), .header = std::nullopt};
}

HeaderReading Damaged(RomFault fault, std::string reason) {
  return Verdict(RomState::kDamaged, fault, std::move(reason));
}

// The AP32 layout: bytes 9-11 give the CHR stream's length when the header
// has CHR; the PRG stream runs from there to the end of the file.
HeaderReading ReadAp32(PackedHeader rom) {
  const ines::Header& header = rom.header;
  const std::uint64_t size = rom.file_size;
  std::uint64_t prg_start = ines::kHeaderSize;
  if (ines::ChrCount(header) > 0) {
    const std::uint64_t chr_length = ines::ReadLe(header, ines::kChrLengthAt, 3);
    prg_start += chr_length;
    if (chr_length == 0 || prg_start >= size) return Damaged(RomFault::kPastEnd, "its CHR stream length runs past the end");
    rom.chr_size = static_cast<std::uint32_t>(std::min(ines::ChrCount(header) * ines::kChrUnit, ines::kChrCap));
    rom.streams.push_back({.kind = PackedStream::Kind::kChr,
                           .offset = ines::kHeaderSize,
                           .length = chr_length,
                           .size = rom.chr_size});
  }
  // Byte 4 alone gives the PRG size, NES 2.0 or not: AP32 keeps the CHR
  // stream's length in byte 9.
  rom.prg_size = static_cast<std::uint32_t>(ines::PrgCount(header) * ines::kBankSize);
  rom.streams.push_back(
      {.kind = PackedStream::Kind::kPrg, .offset = prg_start, .length = size - prg_start, .size = rom.prg_size});
  return {.state = RomState::kGood, .fault = RomFault::kNone, .reason = {}, .header = std::move(rom)};
}

// The APRG layout: 16 entries of 4 bytes at offset 16, each a bank stream's
// offset from the start of the table, the first 64; bank 15 runs to the end.
HeaderReading ReadAprg(std::span<const std::uint8_t> head, PackedHeader rom) {
  constexpr std::size_t kTable = ines::kHeaderSize;
  if (rom.file_size <= kTable + ines::kBankTableSize) return Damaged(RomFault::kTooShort, "its bank table is cut short");
  const std::uint64_t body = rom.file_size - kTable;
  std::array<std::uint64_t, ines::kBankTableEntries + 1> offsets{};
  for (std::size_t bank = 0; bank < static_cast<std::size_t>(ines::kBankTableEntries); ++bank) {
    const std::size_t at = kTable + 4 * bank;
    if (head[at + 3] != 0) return Damaged(RomFault::kBadTable, "bank table entry " + std::to_string(bank) + " is malformed");
    offsets[bank] = ines::ReadLe(head, at, 3);
  }
  offsets.back() = body;
  if (offsets[0] != static_cast<std::uint64_t>(ines::kBankTableSize)) {
    return Damaged(RomFault::kBadTable, "its bank table does not start at 64");
  }
  for (std::size_t bank = 0; bank < static_cast<std::size_t>(ines::kBankTableEntries); ++bank) {
    if (offsets[bank + 1] <= offsets[bank] || offsets[bank + 1] > body) {
      return Damaged(offsets[bank + 1] > body ? RomFault::kPastEnd : RomFault::kBadTable,
                     "bank " + std::to_string(bank) + " has no stream");
    }
    rom.streams.push_back({.kind = PackedStream::Kind::kBank,
                           .bank = static_cast<int>(bank),
                           .offset = kTable + offsets[bank],
                           .length = offsets[bank + 1] - offsets[bank],
                           .size = ines::kBankSize});
  }
  rom.prg_size = ines::kMaxPrgSize;
  HeaderReading reading{.state = RomState::kGood, .fault = RomFault::kNone, .reason = {}, .header = std::move(rom)};
  // The table holds 16 banks whatever the header says; a header that says
  // otherwise is damaged, but its streams can still be read.
  if (const int count = ines::PrgCount(reading.header->header); count != ines::kMaxPrgCount) {
    reading.state = RomState::kDamaged;
    reading.fault = RomFault::kBadCount;
    reading.reason = "its header gives " + std::to_string(count) + " banks of PRG, not the 16 its bank table holds";
  }
  return reading;
}

}  // namespace

std::string PackedStream::Name() const {
  switch (kind) {
    case Kind::kChr: return "CHR";
    case Kind::kPrg: return "PRG";
    case Kind::kBank: return "bank " + std::to_string(bank);
  }
  return "PRG";
}

HeaderReading ReadPackedHeader(std::span<const std::uint8_t> head, std::uint64_t file_size) {
  head = head.first(static_cast<std::size_t>(std::min<std::uint64_t>(head.size(), file_size)));
  if (head.size() < static_cast<std::size_t>(ines::kHeaderSize)) {
    return Verdict(RomState::kNotPacked, RomFault::kNotRom, "it is too short");
  }
  PackedHeader rom;
  rom.file_size = file_size;
  std::copy_n(head.begin(), ines::kHeaderSize, rom.header.begin());
  const bool ap32 = ines::HasTag(rom.header, ines::kTagAp32);
  if (!ap32 && !ines::HasTag(rom.header, ines::kTagAprg)) {
    return Verdict(RomState::kNotPacked, ines::HasInesSignature(rom.header) ? RomFault::kPlainRom : RomFault::kNotRom,
                   file_size == static_cast<std::uint64_t>(ines::kHeaderSize)
                       ? "it is too short"
                       : "it carries neither the AP32 nor the APRG tag");
  }
  rom.layout = ap32 ? PackedLayout::kAp32 : PackedLayout::kAprg;
  if (file_size <= static_cast<std::uint64_t>(ines::kHeaderSize)) return Damaged(RomFault::kTooShort, "it is too short");
  if (file_size > kLargestPackedRom) {
    return Damaged(RomFault::kTooLarge, "it is " + std::to_string(file_size) + " bytes, more than the " +
                                            std::to_string(kLargestPackedRom) + " a packed ROM can be");
  }
  if (ap32) return ReadAp32(std::move(rom));
  if (head.size() < kPackedHeadSize) return Damaged(RomFault::kTooShort, "its bank table is cut short");
  return ReadAprg(head, std::move(rom));
}

StreamCheck DepackWithin(std::span<const std::uint8_t> stream, std::size_t size, std::vector<std::uint8_t>* out) {
  apack::DecodeResult result = apack::Decompress(stream, size);
  StreamCheck check;
  switch (result.status) {
    case apack::Status::kOk:
      break;
    case apack::Status::kCorrupt:
      check.fault = RomFault::kStreamCorrupt;
      break;
    case apack::Status::kTruncated:
      check.fault = RomFault::kStreamCutShort;
      break;
    case apack::Status::kTooLarge:
      check.fault = RomFault::kStreamTooLong;
      break;
  }
  check.depacked = result.data.size();
  if (check.fault == RomFault::kNone && result.data.size() != size) check.fault = RomFault::kStreamTooShort;
  if (check.fault == RomFault::kNone && result.consumed != stream.size()) check.fault = RomFault::kTrailingBytes;
  if (check.fault == RomFault::kNone && out != nullptr) *out = std::move(result.data);
  return check;
}

std::string StreamCheck::Reason(const std::string& what, std::size_t size, const std::string& from) const {
  switch (fault) {
    case RomFault::kStreamCorrupt: return "the " + what + " stream is corrupt";
    case RomFault::kStreamCutShort: return "the " + what + " stream ends before its end marker";
    case RomFault::kStreamTooLong:
      return "the " + what + " stream depacks to more than the " + std::to_string(size) + " bytes " + from;
    case RomFault::kStreamTooShort:
      return "the " + what + " stream depacks to " + std::to_string(depacked) + " bytes, not the " +
             std::to_string(size) + " " + from;
    case RomFault::kTrailingBytes: return "the " + what + " stream has bytes after its end";
    default: return {};
  }
}

RomReport InspectBytes(std::span<const std::uint8_t> bytes, std::uint64_t file_size, bool decode) {
  const HeaderReading reading = ReadPackedHeader(bytes, file_size);
  RomReport report{.state = reading.state, .fault = reading.fault, .reason = reading.reason, .packed_size = file_size};
  if (bytes.size() >= static_cast<std::size_t>(ines::kHeaderSize) && reading.state != RomState::kNotPacked) {
    ines::Header header{};
    std::copy_n(bytes.begin(), ines::kHeaderSize, header.begin());
    report.layout = ines::HasTag(header, ines::kTagAprg) ? PackedLayout::kAprg : PackedLayout::kAp32;
  }
  if (reading.state == RomState::kNotPacked) {
    report.reason = reading.fault == RomFault::kPlainRom ? "a plain iNES ROM" : "not an iNES ROM";
  }
  if (!reading.header) return report;
  report.prg_size = reading.header->prg_size;
  report.chr_size = reading.header->chr_size;
  if (!decode || reading.state != RomState::kGood) return report;
  if (bytes.size() != file_size) {
    report.state = RomState::kUnreadable;
    report.fault = RomFault::kCannotRead;
    report.reason = "it could not be read to its end";
    return report;
  }
  // The PRG first, then the CHR, as an unpack depacks them: the first fault
  // found is the one an unpack would give.
  std::vector<PackedStream> streams = reading.header->streams;
  std::stable_partition(streams.begin(), streams.end(),
                        [](const PackedStream& stream) { return stream.kind != PackedStream::Kind::kChr; });
  for (const PackedStream& stream : streams) {
    const StreamCheck check = DepackWithin(
        bytes.subspan(static_cast<std::size_t>(stream.offset), static_cast<std::size_t>(stream.length)), stream.size,
        nullptr);
    if (check.fault != RomFault::kNone) {
      report.state = RomState::kDamaged;
      report.fault = check.fault;
      report.reason = check.Reason(stream.Name(), stream.size, "its header gives");
      return report;
    }
  }
  return report;
}

}  // namespace quillfold
