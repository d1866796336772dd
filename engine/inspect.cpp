#include "engine/inspect.h"

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <system_error>
#include <thread>
#include <variant>

#include "apack/apack.h"
#include "engine/bytes.h"
#include "engine/folder.h"
#include "engine/ines.h"
#include "engine/paths.h"
#include "engine/stream_check.h"
#include "engine/unpack.h"
#include "engine/zip_roms.h"

namespace quillfold {
namespace {

namespace fs = std::filesystem;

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

// Reads the regular file `path` whole when it holds no more than `whole`
// bytes, else its first kPackedHeadSize bytes; sets `size` to its size.
// nullopt, with `why`, when it cannot be read.
std::optional<Bytes> ReadHead(const std::string& path, std::uint64_t whole, std::uint64_t* size, std::string* why) {
  if (std::string reason = WhyUnreadable(path); !reason.empty()) {
    *why = std::move(reason);
    return std::nullopt;
  }
  const fs::path native = PathFromUtf8(path);
  std::error_code error;
  *size = fs::file_size(native, error);
  if (error) {
    *why = error.message();
    return std::nullopt;
  }
  std::ifstream in(fileio::LongPath(native), std::ios::binary);
  Bytes data(static_cast<std::size_t>(*size <= whole ? *size : std::min<std::uint64_t>(*size, kPackedHeadSize)));
  if (!in || (!data.empty() && !in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(data.size())))) {
    *why = "it could not be read to its end";
    return std::nullopt;
  }
  return data;
}

RomReport Unreadable(std::string input, std::string why) {
  return {.input = std::move(input), .state = RomState::kUnreadable, .fault = RomFault::kCannotRead, .reason = std::move(why)};
}

// One thing to look at, or a line to hand on at its place.
struct Item {
  std::string input;                  // the file, or "ARCHIVE:ENTRY"
  std::shared_ptr<const ZipRom> zip;  // the entry it stands for
  std::optional<RomReport> ready;     // settled before its turn (an archive that cannot be read)
  std::string note;                   // a line for no file (input empty)
};

bool IsNesName(std::string_view name) { return EndsWithIgnoringCase(name, ".nes"); }

void AddInput(const std::string& path, std::vector<Item>& items) {
  std::error_code error;
  if (IsZipName(path) && fs::is_regular_file(PathFromUtf8(path), error)) {
    ZipContents contents = RomsInZip(path);
    if (contents.unreadable) {
      // The lines are the reason and the packer's "Unable to pack": the reason says it.
      items.push_back({.input = path, .ready = Unreadable(path, contents.lines.front())});
      return;
    }
    for (const std::string& line : contents.lines) items.push_back({.note = line});
    for (ZipRom& rom : contents.roms) {
      std::string label = rom.label;
      items.push_back({.input = std::move(label), .zip = std::make_shared<const ZipRom>(std::move(rom))});
    }
    return;
  }
  items.push_back({.input = path});
}

std::vector<Item> Expand(const std::vector<std::string>& paths, std::size_t* unreadable_folders) {
  std::vector<Item> items;
  for (const std::string& given : paths) {
    const std::string path = AbsolutePath(given);
    std::error_code error;
    if (path.empty() || !fs::is_directory(PathFromUtf8(path), error)) {
      AddInput(path, items);
      continue;
    }
    const FolderContents contents = FilesInFolder(path, {.takes = IsNesName, .archives = true, .skip_packed = false});
    *unreadable_folders += contents.problems.size();
    for (const std::string& problem : contents.problems) items.push_back({.note = problem});
    if (contents.files.empty() && contents.problems.empty()) items.push_back({.note = "Folder " + path + " holds no ROM."});
    for (const std::string& file : contents.files) AddInput(file, items);
  }
  return items;
}

RomReport InspectItem(const Item& item, bool decode) {
  if (item.ready) return *item.ready;
  RomReport report;
  if (item.zip) {
    const ZipRom& rom = *item.zip;
    archive::ZipError error;
    const std::optional<Bytes> bytes = rom.zip->Extract(rom.zip->entries().at(rom.entry), kLargestPackedRom, &error);
    rom.zip->Release();
    if (!bytes) {
      if (error.fault != archive::ZipFault::kTooLarge) return Unreadable(item.input, error.reason);
      // No packed ROM is that large, and no more than that is ever inflated to see.
      report = {.input = item.input, .state = RomState::kNotPacked, .fault = RomFault::kTooLarge,
                .reason = "it is larger than any packed ROM can be", .packed_size = rom.size};
      return report;
    }
    report = InspectBytes(*bytes, bytes->size(), decode);
  } else {
    std::uint64_t size = 0;
    std::string why;
    // A test reads the whole file, unless it is too large to be a packed
    // ROM: that one is only looked at for its tag. A listing reads the head.
    const std::optional<Bytes> head = ReadHead(item.input, decode ? kLargestPackedRom : 0, &size, &why);
    if (!head) return Unreadable(item.input, why);
    report = InspectBytes(*head, size, decode);
  }
  report.input = item.input;
  return report;
}

}  // namespace

std::string_view LayoutName(PackedLayout layout) { return layout == PackedLayout::kAprg ? "APRG" : "AP32"; }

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
    const StreamCheck check = DepackWithin(bytes.subspan(stream.offset, stream.length), stream.size, nullptr);
    if (check.fault != RomFault::kNone) {
      report.state = RomState::kDamaged;
      report.fault = check.fault;
      report.reason = check.Reason(stream.Name(), stream.size, "its header gives");
      return report;
    }
  }
  return report;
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

InspectTally InspectPackedRoms(const std::vector<std::string>& paths, const InspectOptions& options,
                               const InspectHooks& hooks) {
  InspectTally tally;
  std::vector<Item> items = Expand(paths, &tally.unreadable);
  for (const Item& item : items) {
    if (!item.input.empty() || item.note.empty()) ++tally.total;
  }
  const auto stopped = [&] { return options.stop != nullptr && options.stop->load(); };

  // Workers take the items in order and leave each report in its place; the
  // calling thread hands them on in that order as they come.
  std::vector<std::optional<RomReport>> reports(items.size());
  std::mutex mutex;
  std::condition_variable ready;
  std::size_t next = 0;
  std::size_t workers_left = 0;
  const auto work = [&] {
    for (;;) {
      std::size_t i = 0;
      {
        const std::lock_guard lock(mutex);
        while (next < items.size() && !items[next].note.empty() && items[next].input.empty()) ++next;
        if (next == items.size() || stopped()) break;
        i = next++;
      }
      RomReport report = InspectItem(items[i], options.decode);
      const std::lock_guard lock(mutex);
      reports[i] = std::move(report);
      ready.notify_all();
    }
    const std::lock_guard lock(mutex);
    --workers_left;
    ready.notify_all();
  };
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const std::size_t jobs =
      std::min<std::size_t>(options.jobs > 0 ? static_cast<std::size_t>(options.jobs) : cores, std::max<std::size_t>(tally.total, 1));
  std::vector<std::jthread> threads;
  workers_left = jobs;
  for (std::size_t t = 0; t < jobs; ++t) threads.emplace_back(work);

  const auto report_progress = [&] {
    if (hooks.on_progress) hooks.on_progress(tally);
  };
  for (std::size_t i = 0; i < items.size(); ++i) {
    const Item& item = items[i];
    if (item.input.empty() && !item.note.empty()) {
      if (hooks.on_note) hooks.on_note(item.note);
      continue;
    }
    if (stopped()) break;
    tally.current = item.input;
    report_progress();
    std::optional<RomReport> report;
    {
      std::unique_lock lock(mutex);
      ready.wait(lock, [&] { return reports[i].has_value() || workers_left == 0; });
      if (!reports[i]) break;  // stopped before its turn
      report = std::move(reports[i]);
    }
    ++tally.done;
    switch (report->state) {
      case RomState::kGood:
        ++tally.good;
        tally.prg_bytes += report->prg_size;
        tally.chr_bytes += report->chr_size;
        tally.packed_bytes += report->packed_size;
        tally.unpacked_bytes += report->unpacked_size();
        break;
      case RomState::kDamaged: ++tally.damaged; break;
      case RomState::kNotPacked: ++tally.not_packed; break;
      case RomState::kUnreadable: ++tally.unreadable; break;
    }
    tally.current.clear();
    if (hooks.on_rom) hooks.on_rom(*report);
    report_progress();
  }
  tally.current.clear();
  return tally;
}

}  // namespace quillfold
