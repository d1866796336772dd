// quillfold-cli --test and --list read any file they are given as a packed
// ROM. Arbitrary bytes through ReadPackedHeader and InspectBytes must never
// crash or read out of bounds, and the verdicts must hold together:
//  - the header reader reads the head alone: the first 80 bytes give the
//    same verdict as the whole file;
//  - a header it accepts splits the file into streams back to back that
//    fill it after the header (and the bank table), with the sizes the
//    header's counts give;
//  - a test agrees with the unpack (ParsePackedRom, DepackRom): good exactly
//    when the unpack succeeds, and damaged with the unpack's reason; a
//    verdict other than good has its fault's code;
//  - a listing (header and size only) never calls damaged what the test
//    calls good, and what it calls damaged the test does too, for the same
//    reason.
#include <string>

#include "engine/inspect.h"
#include "engine/packed_header.h"
#include "engine/unpack.h"
#include "fuzz/engine/fuzz_support.h"

namespace quillfold::fuzz {
namespace {

bool SameReading(const HeaderReading& a, const HeaderReading& b) {
  if (a.state != b.state || a.fault != b.fault || a.reason != b.reason || a.header.has_value() != b.header.has_value()) {
    return false;
  }
  if (!a.header) return true;
  if (a.header->prg_size != b.header->prg_size || a.header->chr_size != b.header->chr_size ||
      a.header->streams.size() != b.header->streams.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.header->streams.size(); ++i) {
    const PackedStream& x = a.header->streams[i];
    const PackedStream& y = b.header->streams[i];
    if (x.offset != y.offset || x.length != y.length || x.size != y.size || x.Name() != y.Name()) return false;
  }
  return true;
}

void CheckHeader(const Bytes& file, const PackedHeader& rom) {
  const bool banked = rom.layout == PackedLayout::kAprg;
  Check(rom.file_size == file.size(), "the header's file size");
  std::uint64_t at = banked ? 80 : 16;
  for (const PackedStream& stream : rom.streams) {
    Check(stream.offset == at && stream.length > 0, "streams back to back, none empty");
    at += stream.length;
  }
  Check(at == file.size(), "the streams fill the file");
  if (banked) {
    Check(rom.streams.size() == 16 && rom.prg_size == 262144 && rom.chr_size == 0, "APRG: 16 banks and no CHR");
    for (const PackedStream& stream : rom.streams) Check(stream.size == 16384, "APRG banks of 16 KB");
  } else {
    const bool chr = file[5] != 0;
    Check(rom.streams.size() == (chr ? 2u : 1u), "AP32: a CHR stream exactly when the header has CHR");
    Check(rom.prg_size == std::uint32_t{file[4]} * 16384, "AP32 PRG of the header's count");
    Check(rom.chr_size == std::min<std::uint32_t>(std::uint32_t{file[5]} * 8192, 131072), "AP32 CHR, capped");
    Check(rom.streams.back().size == rom.prg_size, "the PRG stream last");
  }
}

bool IsStreamFault(RomFault fault) {
  return fault == RomFault::kStreamCorrupt || fault == RomFault::kStreamCutShort || fault == RomFault::kStreamTooLong ||
         fault == RomFault::kStreamTooShort || fault == RomFault::kTrailingBytes;
}

void InspectOne(const Bytes& file) {
  const std::span<const std::uint8_t> whole(file);
  const std::span<const std::uint8_t> head = whole.first(std::min(file.size(), kPackedHeadSize));
  const HeaderReading reading = ReadPackedHeader(whole, file.size());
  Check(SameReading(reading, ReadPackedHeader(head, file.size())), "the head alone gives another verdict");
  Check(reading.reason.empty() == (reading.state == RomState::kGood), "a reason exactly when not good");
  Check(reading.state != RomState::kUnreadable, "a header cannot be unreadable");
  const bool tagged = file.size() >= 16 && (std::equal(file.begin() + 12, file.begin() + 16, "AP32") ||
                                            std::equal(file.begin() + 12, file.begin() + 16, "APRG"));
  Check(tagged == (reading.state != RomState::kNotPacked), "not packed exactly when there is no tag");
  if (reading.header) CheckHeader(file, *reading.header);
  if (tagged) {
    const HeaderReading huge = ReadPackedHeader(head, kLargestPackedRom + 1);
    Check(huge.state == RomState::kDamaged && huge.fault == RomFault::kTooLarge, "a tagged file too large to be one");
  }

  // The test against the unpack.
  const RomReport tested = InspectBytes(whole, file.size(), true);
  std::string why;
  const std::optional<PackedRom> parsed = ParsePackedRom(file, &why);
  const std::optional<DepackedRom> depacked = parsed ? DepackRom(*parsed, &why) : std::nullopt;
  Check((tested.state == RomState::kGood) == depacked.has_value(), "the test and the unpack disagree on good");
  Check(FaultCode(tested.fault).empty() == (tested.state == RomState::kGood), "a code exactly when not good");
  if (tested.state == RomState::kDamaged) Check(tested.reason == why, "the test and the unpack give other reasons");
  if (depacked) {
    Check(depacked->prg.size() == tested.prg_size && depacked->chr.size() == tested.chr_size,
          "the sizes listed are the sizes unpacked");
  }

  // The listing against the test.
  const RomReport listed = InspectBytes(head, file.size(), false);
  Check(listed.packed_size == file.size() && listed.layout == tested.layout, "listed size and layout");
  if (listed.state == RomState::kGood) {
    Check(tested.state == RomState::kGood || IsStreamFault(tested.fault), "listed good, tested damaged in its header");
    Check(listed.prg_size == tested.prg_size && listed.chr_size == tested.chr_size, "listed and tested sizes");
  } else {
    Check(listed.state == tested.state && listed.fault == tested.fault && listed.reason == tested.reason,
          "listed and tested verdicts on a header");
  }
}

}  // namespace
}  // namespace quillfold::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quillfold::fuzz::InspectOne(quillfold::Bytes(data, data + size));
  return 0;
}
