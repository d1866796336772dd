#include "cli/modes.h"

#include <cstdint>
#include <cstdio>
#include <optional>
#include <ostream>
#include <vector>

#include "cli/json.h"
#include "cli/status_line.h"
#include "cli/text.h"

namespace quillfold::cli {
namespace {

std::string StateWords(RomState state) {
  switch (state) {
    case RomState::kGood: return "good";
    case RomState::kDamaged: return "damaged";
    case RomState::kNotPacked: return "not packed";
    case RomState::kUnreadable: return "cannot be read";
  }
  return "damaged";
}

// "37.7%", the packed size over the unpacked one; "-" when there is none.
std::string Ratio(std::uint64_t packed, std::uint64_t unpacked) {
  if (unpacked == 0) return "-";
  char text[32];
  std::snprintf(text, sizeof text, "%.1f%%", 100.0 * static_cast<double>(packed) / static_cast<double>(unpacked));
  return text;
}

std::string Columns(const std::string& layout, const std::string& prg, const std::string& chr, const std::string& packed,
                    const std::string& ratio, const std::string& name) {
  char text[128];
  std::snprintf(text, sizeof text, "%-6s %10s %10s %10s %7s  ", layout.c_str(), prg.c_str(), chr.c_str(), packed.c_str(),
                ratio.c_str());
  return text + name;
}

void PrintLine(std::ostream& stream, const std::string& line) { stream << ShownInTerminal(line) << '\n' << std::flush; }

}  // namespace

std::string TestLine(const RomReport& report) {
  if (report.state == RomState::kGood) {
    return report.input + ": good (" + std::string(LayoutName(report.layout.value_or(PackedLayout::kAp32))) + ")";
  }
  return report.input + ": " + StateWords(report.state) + ": " + report.reason;
}

std::string TestSummary(const InspectTally& tally) {
  std::string text = std::to_string(tally.good) + " good, " + std::to_string(tally.damaged) + " damaged, " +
                     std::to_string(tally.not_packed) + " not packed";
  if (tally.unreadable > 0) text += ", " + std::to_string(tally.unreadable) + " unreadable";
  return text + ".";
}

std::string ListHeading() { return Columns("layout", "PRG", "CHR", "packed", "ratio", "name"); }

std::string ListLine(const RomReport& report) {
  return Columns(std::string(LayoutName(report.layout.value_or(PackedLayout::kAp32))), std::to_string(report.prg_size),
                 std::to_string(report.chr_size), std::to_string(report.packed_size),
                 Ratio(report.packed_size, report.unpacked_size()), report.input);
}

std::string ListTotal(const InspectTally& tally) {
  return Columns("total", std::to_string(tally.prg_bytes), std::to_string(tally.chr_bytes),
                 std::to_string(tally.packed_bytes), Ratio(tally.packed_bytes, tally.unpacked_bytes),
                 std::to_string(tally.good) + (tally.good == 1 ? " packed ROM" : " packed ROMs"));
}

int RunInspection(const Options& options, const Console& console, const std::atomic<bool>* cancel) {
  const std::optional<std::vector<std::string>> paths = PathsToRun(options, console);
  if (!paths) return 2;
  const bool listing = options.list;
  StatusLine status(console.status, console.status_columns);
  // A line makes way for the status line, which is drawn again after it.
  const auto to_status = [&](const std::string& line) {
    status.Clear();
    PrintLine(console.status, "quillfold-cli: " + line);
    status.Restore();
  };
  const auto to_out = [&](const std::string& line, bool shown) {
    status.Clear();
    if (shown) {
      PrintLine(console.out, line);
    } else {
      console.out << line << '\n' << std::flush;  // JSON escapes what it holds itself
    }
    status.Restore();
  };

  InspectHooks hooks;
  hooks.on_note = [&](const Diagnostic& note) { to_status(note.text); };
  hooks.on_progress = [&](const InspectTally& tally) {
    status.Show(BatchProgress{.total = tally.total,
                              .done = tally.done,
                              .packed = tally.good,
                              .refused = tally.damaged + tally.not_packed + tally.unreadable,
                              .raw_bytes = static_cast<std::int64_t>(tally.unpacked_bytes),
                              .packed_bytes = static_cast<std::int64_t>(tally.packed_bytes),
                              .current = tally.current});
  };
  if (options.json) {
    hooks.on_rom = [&](const RomReport& report) { to_out(JsonLine(report, listing), false); };
  } else if (listing) {
    to_out(ListHeading(), true);
    hooks.on_rom = [&](const RomReport& report) {
      if (report.state == RomState::kGood) {
        to_out(ListLine(report), true);
      } else {
        to_status(TestLine(report));
      }
    };
  } else {
    hooks.on_rom = [&](const RomReport& report) {
      const bool shown = report.state == RomState::kGood       ? options.verbose
                         : report.state == RomState::kNotPacked ? !options.quiet
                                                                 : true;
      if (shown) to_out(TestLine(report), true);
    };
  }
  const InspectTally tally = InspectPackedRoms(*paths, {.decode = !listing, .jobs = options.jobs, .stop = cancel}, hooks);
  status.Clear();
  if (listing && options.json) {
    console.out << JsonTotalLine(tally) << '\n' << std::flush;
  } else if (listing) {
    PrintLine(console.out, ListTotal(tally));
  } else {
    PrintLine(console.status, "quillfold-cli: " + TestSummary(tally));
  }
  const bool stopped = (cancel != nullptr && cancel->load()) || tally.done < tally.total;
  return tally.damaged == 0 && tally.unreadable == 0 && !stopped ? 0 : 1;
}

}  // namespace quillfold::cli
