#include "engine/inspect.h"

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "engine/bytes.h"
#include "engine/folder.h"
#include "engine/ines.h"
#include "engine/packed_header.h"
#include "engine/paths.h"
#include "engine/zip_roms.h"

namespace quillfold {
namespace {

namespace fs = std::filesystem;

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
  std::optional<Diagnostic> note;     // a line for no file, in its place (no input then)
};

bool IsNesName(std::string_view name) { return EndsWithIgnoringCase(name, ".nes"); }

void AddInput(const std::string& path, std::vector<Item>& items) {
  std::error_code error;
  if (IsZipName(path) && fs::is_regular_file(PathFromUtf8(path), error)) {
    ZipContents contents = RomsInZip(path);
    if (contents.refusal) {
      items.push_back({.input = path, .ready = Unreadable(path, std::move(contents.refusal->text))});
      return;
    }
    if (contents.note) items.push_back({.note = std::move(*contents.note)});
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
    for (const std::string& problem : contents.problems) {
      items.push_back({.note = Diagnostic{Severity::kError, "folder-unreadable", problem}});
    }
    if (contents.files.empty() && contents.problems.empty()) {
      items.push_back({.note = Diagnostic{Severity::kInfo, "no-rom", "Folder " + path + " holds no ROM."}});
    }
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

InspectTally InspectPackedRoms(const std::vector<std::string>& paths, const InspectOptions& options,
                               const InspectHooks& hooks) {
  InspectTally tally;
  std::vector<Item> items = Expand(paths, &tally.unreadable);
  for (const Item& item : items) {
    if (!item.note) ++tally.total;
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
        while (next < items.size() && items[next].note) ++next;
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
    if (item.note) {
      if (hooks.on_note) hooks.on_note(*item.note);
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
