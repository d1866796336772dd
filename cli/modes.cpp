#include "cli/modes.h"

#include <cstdio>
#include <ostream>

#include <nlohmann/json.hpp>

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

std::string ResultWord(const RomReport& report, bool listing) {
  if (report.state == RomState::kGood) return listing ? "listed" : "good";
  if (report.state == RomState::kUnreadable) return "unreadable";
  return StateWords(report.state);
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

std::string Dump(const nlohmann::ordered_json& object) {
  return object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void PrintLine(std::ostream& stream, const std::string& line) { stream << ShownInTerminal(line) << '\n' << std::flush; }

}  // namespace

std::string ModeConflict(bool unpack, bool test, bool list, const std::set<std::string_view>& given) {
  std::vector<std::string> modes;
  for (const auto& [on, name] : {std::pair{unpack, "--unpack"}, {test, "--test"}, {list, "--list"}}) {
    if (on) modes.push_back(name);
  }
  if (modes.size() > 1) return modes[0] + " and " + modes[1] + " cannot be given together";
  if (given.contains("verbose") && !test) return "--verbose goes only with --test";
  if (!test && !list) return {};
  const std::string mode = test ? "--test" : "--list";
  // Nothing is packed or written: the options of a pack have nothing to do.
  for (const std::string_view name : {"trim", "verify", "no-verify", "apack", "time-limit", "output-dir", "force"}) {
    if (given.contains(name)) return "--" + std::string(name) + " does not go with " + mode;
  }
  if (list && given.contains("quiet")) return "--quiet does not go with --list";
  return {};
}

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

std::string ModeJsonLine(const RomReport& report, bool listing) {
  const bool sized = report.state == RomState::kGood;
  nlohmann::ordered_json line = {
      {"input", report.input},
      {"result", ResultWord(report, listing)},
      {"reason", report.reason},
      {"layout", report.layout ? nlohmann::ordered_json(LayoutName(*report.layout)) : nlohmann::ordered_json()},
      {"prg_size", report.prg_size},
      {"chr_size", report.chr_size},
      {"packed_size", report.packed_size},
      {"ratio", sized ? nlohmann::ordered_json(static_cast<double>(report.packed_size) /
                                               static_cast<double>(report.unpacked_size()))
                      : nlohmann::ordered_json()},
  };
  return Dump(line);
}

std::string ListTotalJson(const InspectTally& tally) {
  nlohmann::ordered_json line = {
      {"total", tally.good},
      {"prg_size", tally.prg_bytes},
      {"chr_size", tally.chr_bytes},
      {"packed_size", tally.packed_bytes},
      {"ratio", tally.unpacked_bytes > 0 ? nlohmann::ordered_json(static_cast<double>(tally.packed_bytes) /
                                                                  static_cast<double>(tally.unpacked_bytes))
                                         : nlohmann::ordered_json()},
  };
  return Dump(line);
}

int RunInspection(const ModeOptions& options, const std::vector<std::string>& paths, const ModeConsole& console,
                  const std::atomic<bool>* cancel) {
  const bool listing = options.list;
  // A line on the status stream makes way for the status line and draws it again after.
  const auto to_status = [&](const std::string& line) {
    if (console.clear_progress) console.clear_progress();
    PrintLine(console.status, "quillfold-cli: " + line);
    if (console.restore_progress) console.restore_progress();
  };
  const auto to_out = [&](const std::string& line, bool shown) {
    if (console.clear_progress) console.clear_progress();
    if (shown) {
      PrintLine(console.out, line);
    } else {
      console.out << line << '\n' << std::flush;  // JSON escapes what it holds itself
    }
    if (console.restore_progress) console.restore_progress();
  };

  InspectHooks hooks;
  hooks.on_note = to_status;
  hooks.on_progress = [&](const InspectTally& tally) {
    if (!console.show_progress) return;
    console.show_progress(BatchProgress{.total = tally.total,
                                        .done = tally.done,
                                        .packed = tally.good,
                                        .refused = tally.damaged + tally.not_packed + tally.unreadable,
                                        .raw_bytes = static_cast<std::int64_t>(tally.unpacked_bytes),
                                        .packed_bytes = static_cast<std::int64_t>(tally.packed_bytes),
                                        .current = tally.current});
  };
  if (options.json) {
    hooks.on_rom = [&](const RomReport& report) { to_out(ModeJsonLine(report, listing), false); };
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
  const InspectTally tally = InspectPackedRoms(paths, {.decode = !listing, .jobs = options.jobs, .stop = cancel}, hooks);
  if (console.clear_progress) console.clear_progress();
  if (listing && options.json) {
    console.out << ListTotalJson(tally) << '\n' << std::flush;
  } else if (listing) {
    PrintLine(console.out, ListTotal(tally));
  } else {
    PrintLine(console.status, "quillfold-cli: " + TestSummary(tally));
  }
  const bool stopped = (cancel != nullptr && cancel->load()) || tally.done < tally.total;
  return tally.damaged == 0 && tally.unreadable == 0 && !stopped ? 0 : 1;
}

}  // namespace quillfold::cli
