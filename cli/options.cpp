#include "cli/options.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fileio/fileio.h"

namespace quillfold::cli {
namespace {

constexpr int kMaxJobs = 256;
constexpr int kMaxTimeLimit = 1'000'000;

// One option of quillfold-cli. Every form is read from this table:
// "--name", "--name=VALUE", "--name VALUE", "-x", "-xVALUE" and "-x VALUE"
// (short options without a value may be bundled: "-hV"). The help text is
// printed from it too, so an option added here is documented with it.
struct CliOption {
  std::string_view long_name;   // without the leading "--"
  char short_name;              // 0: none
  std::string_view value_name;  // empty: takes no value
  std::string_view help;        // lines after the first are indented in --help
  // Records the option in `options`; returns why the value is refused, or "".
  std::string (*apply)(Options& options, const std::string& value);
};

std::optional<int> WholeNumber(const std::string& text, int low, int high) {
  int value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || ptr != end || value < low || value > high) return std::nullopt;
  return value;
}

constexpr std::string_view kHelpName = "help";
constexpr std::string_view kVersionName = "version";

const std::vector<CliOption>& OptionTable() {
  static const std::vector<CliOption> table = {
      {"trim", 0, "",
       "cut ROMs with 256k of PRG down to 208k and pack them\nwhole, instead of packing them bank by bank",
       [](Options& o, const std::string&) {
         o.trim = true;
         return std::string();
       }},
      {"jobs", 'j', "N", "pack up to N ROMs at once (1 to 256; default: one\nper core)",
       [](Options& o, const std::string& value) {
         const std::optional<int> jobs = WholeNumber(value, 1, kMaxJobs);
         if (!jobs) return "takes a whole number from 1 to " + std::to_string(kMaxJobs) + ", not '" + value + "'";
         o.jobs = *jobs;
         return std::string();
       }},
      {"verify", 0, "",
       "say \"Verified\" for each packed ROM that was checked;\nevery packed ROM is depacked and compared with "
       "its\ninput before it is written, and a mismatch fails it",
       [](Options& o, const std::string&) {
         o.verify = true;
         return std::string();
       }},
      {"no-verify", 0, "", "write packed ROMs without that check",
       [](Options& o, const std::string&) {
         o.no_verify = true;
         return std::string();
       }},
      {"unpack", 0, "", "turn packed ROMs back into plain iNES files\n(suffix _u.nes)",
       [](Options& o, const std::string&) {
         o.unpack = true;
         return std::string();
       }},
      {"test", 't', "", "check packed ROMs: each stream depacked to the sizes\nits header gives; nothing is written",
       [](Options& o, const std::string&) {
         o.test = true;
         return std::string();
       }},
      {"list", 'l', "", "list packed ROMs: layout, PRG, CHR, packed size\nand ratio, from their headers",
       [](Options& o, const std::string&) {
         o.list = true;
         return std::string();
       }},
      {"verbose", 'v', "", "with --test, also name each good ROM",
       [](Options& o, const std::string&) {
         o.verbose = true;
         return std::string();
       }},
      {"apack", 0, "PATH", "run this compressor instead of the apack\ninstalled with quillfold",
       [](Options& o, const std::string& value) {
         if (value.empty()) return std::string("needs a path");
         o.apack = value;
         return std::string();
       }},
      {"time-limit", 0, "S",
       "stop a compressor that runs longer than S seconds,\nfailing that ROM (default 600; 0: no limit)",
       [](Options& o, const std::string& value) {
         const std::optional<int> seconds = WholeNumber(value, 0, kMaxTimeLimit);
         if (!seconds) {
           return "takes a whole number of seconds from 0 (no limit) to " + std::to_string(kMaxTimeLimit) +
                  ", not '" + value + "'";
         }
         o.time_limit = *seconds;
         return std::string();
       }},
      {"output-dir", 'o', "DIR",
       "write the outputs into DIR, made as needed; below a\nnamed folder its subfolders are mirrored there",
       [](Options& o, const std::string& value) {
         if (value.empty()) return std::string("needs a folder");
         if (const std::string device = fileio::DeviceInPath(value); !device.empty()) {
           return "needs a folder, and '" + value + "' names the device " + device + " on Windows";
         }
         o.output_dir = value;
         return std::string();
       }},
      {"force", 'f', "",
       "replace an existing output that is not a packed ROM\n(with --unpack: one that differs from the unpack)",
       [](Options& o, const std::string&) {
         o.force = true;
         return std::string();
       }},
      {"quiet", 'q', "", "print only warnings, refusals and the summary",
       [](Options& o, const std::string&) {
         o.quiet = true;
         return std::string();
       }},
      {"json", 0, "", "print one JSON object a line for each input instead\nof the log",
       [](Options& o, const std::string&) {
         o.json = true;
         return std::string();
       }},
      {"files-from", 0, "FILE", "also pack the paths in FILE, one a line (-: standard\ninput)",
       [](Options& o, const std::string& value) {
         if (value.empty()) return std::string("needs a file (- for standard input)");
         o.files_from.push_back(value);
         return std::string();
       }},
      {kHelpName, 'h', "", "show this text and exit", nullptr},
      {kVersionName, 'V', "", "show the version and exit", nullptr},
  };
  return table;
}

// Why the modes and options given cannot go together ("--test and --list
// cannot be given together", "--trim does not go with --test"); empty when
// they can. `given` holds the long names of the options given.
std::string ModeConflict(const Options& options, const std::set<std::string_view>& given) {
  std::vector<std::string> modes;
  for (const auto& [on, name] :
       {std::pair{options.unpack, "--unpack"}, {options.test, "--test"}, {options.list, "--list"}}) {
    if (on) modes.push_back(name);
  }
  if (modes.size() > 1) return modes[0] + " and " + modes[1] + " cannot be given together";
  if (given.contains("verbose") && !options.test) return "--verbose goes only with --test";
  if (!options.test && !options.list) return {};
  const std::string mode = options.test ? "--test" : "--list";
  // Nothing is packed or written: the options of a pack have nothing to do.
  for (const std::string_view name : {"trim", "verify", "no-verify", "apack", "time-limit", "output-dir", "force"}) {
    if (given.contains(name)) return "--" + std::string(name) + " does not go with " + mode;
  }
  if (options.list && given.contains("quiet")) return "--quiet does not go with --list";
  return {};
}

// The option as the user would write it: "--jobs" or "-j".
std::string Spelled(const CliOption& option, bool as_short) {
  return as_short ? std::string("-") + option.short_name : "--" + std::string(option.long_name);
}

}  // namespace

std::string UsageText() {
  static_assert(kDefaultTimeLimit.count() == 600, "the --time-limit help gives the default");
  std::string text =
      "Usage: quillfold-cli [OPTION]... ROM|ARCHIVE|FOLDER...\n"
      "       quillfold-cli --unpack [OPTION]... PACKED|FOLDER...\n"
      "       quillfold-cli --test|--list [OPTION]... PACKED|ARCHIVE|FOLDER...\n"
      "Packs each NES ROM into a file beside it named with the suffix _k.nes.\n"
      "A .zip archive stands for the .nes files inside it; a folder for every\n"
      ".nes and .zip file inside it and its subfolders, packed ROMs left out.\n"
      "\n";
  constexpr std::size_t kHelpColumn = 22;
  for (const CliOption& option : OptionTable()) {
    std::string names = option.short_name != 0 ? std::string("  -") + option.short_name + ", " : std::string("      ");
    names.append("--").append(option.long_name);
    if (!option.value_name.empty()) names.append("=").append(option.value_name);
    text += names;
    std::size_t line_start = 0;
    bool first = true;
    while (line_start <= option.help.size()) {
      const std::size_t line_end = std::min(option.help.find('\n', line_start), option.help.size());
      const std::size_t column = first ? names.size() : 0;
      // A name too long for its column puts the help on the next line.
      if (first && column + 1 >= kHelpColumn) {
        text += '\n';
        text += std::string(kHelpColumn, ' ');
      } else {
        text += std::string(kHelpColumn - column, ' ');
      }
      text += std::string(option.help.substr(line_start, line_end - line_start)) + '\n';
      first = false;
      line_start = line_end + 1;
    }
  }
  text +=
      "\n"
      "Options that take a value also take it joined: --jobs=4, -j4.\n"
      "\"--\" ends the options: every later argument is a file or folder.\n"
      "\n"
      "Exit status: 0 when every ROM was packed (or unpacked), 1 when any was not or\n"
      "the log could not be written to standard output, 2 for a usage error, and\n"
      "128 + the signal number when a signal ended the batch early (130 for Ctrl-C,\n"
      "129 when the terminal was closed, 141 when the reader of the output went away,\n"
      "143 for SIGTERM); the compressor is then stopped and no work folder is left.\n"
      "With --test or --list, 1 means that a ROM was damaged or could not be read.\n";
  return text;
}

Parsed ParseArguments(const std::vector<std::string>& args, Options* options, std::string* error) {
  const std::vector<CliOption>& table = OptionTable();
  std::set<std::string_view> given;  // long names of the options seen
  bool asked_help = false;
  bool asked_version = false;
  // Applies one option; `value` is set when it came joined to the option.
  // Returns false with `error` set for a usage error.
  const auto take = [&](const CliOption& option, bool as_short, std::optional<std::string> value,
                        std::size_t* i) -> bool {
    given.insert(option.long_name);
    if (option.value_name.empty()) {
      if (value) {
        *error = "option '" + Spelled(option, as_short) + "' takes no value";
        return false;
      }
    } else if (!value) {
      if (*i + 1 == args.size()) {
        *error = "option '" + Spelled(option, as_short) + "' needs a value (" + std::string(option.value_name) + ")";
        return false;
      }
      value = args[++*i];
    }
    if (option.long_name == kHelpName) {
      asked_help = true;
    } else if (option.long_name == kVersionName) {
      asked_version = true;
    } else {
      const std::string why = option.apply(*options, value.value_or(std::string()));
      if (!why.empty()) {
        *error = "option '" + Spelled(option, as_short) + "' " + why;
        return false;
      }
    }
    return true;
  };

  bool only_paths = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (only_paths || arg.size() < 2 || arg[0] != '-') {
      options->paths.push_back(arg);
    } else if (arg == "--") {
      only_paths = true;
    } else if (arg.starts_with("--")) {
      const std::size_t equals = arg.find('=');
      const std::string_view name = std::string_view(arg).substr(2, equals == std::string::npos ? equals : equals - 2);
      const auto option = std::find_if(table.begin(), table.end(), [&](const CliOption& row) { return row.long_name == name; });
      if (option == table.end()) {
        *error = "unknown option '" + arg.substr(0, equals) + "'";
        return Parsed::kUsageError;
      }
      const std::optional<std::string> joined =
          equals == std::string::npos ? std::nullopt : std::optional(arg.substr(equals + 1));
      if (!take(*option, false, joined, &i)) return Parsed::kUsageError;
    } else {
      // One or more short options; one that takes a value takes the rest.
      for (std::size_t at = 1; at < arg.size(); ++at) {
        const auto option =
            std::find_if(table.begin(), table.end(), [&](const CliOption& row) { return row.short_name == arg[at]; });
        if (option == table.end()) {
          *error = "unknown option '-" + arg.substr(at, 1) + "'";
          return Parsed::kUsageError;
        }
        const bool rest = !option->value_name.empty() && at + 1 < arg.size();
        if (!take(*option, true, rest ? std::optional(arg.substr(at + 1)) : std::nullopt, &i)) {
          return Parsed::kUsageError;
        }
        if (rest) break;
      }
    }
  }
  // --help and --version answer whatever else is given.
  if (asked_help) return Parsed::kHelp;
  if (asked_version) return Parsed::kVersion;
  if (options->verify && options->no_verify) {
    *error = "--verify and --no-verify cannot be given together";
    return Parsed::kUsageError;
  }
  if (options->unpack) {
    // Unpacking runs no compressor and writes no packed ROM.
    for (const std::string_view name : {"trim", "verify", "no-verify", "apack", "time-limit"}) {
      if (given.contains(name)) {
        *error = "--" + std::string(name) + " does not go with --unpack";
        return Parsed::kUsageError;
      }
    }
  }
  if (std::string why = ModeConflict(*options, given); !why.empty()) {
    *error = std::move(why);
    return Parsed::kUsageError;
  }
  if (options->paths.empty() && options->files_from.empty()) {
    *error = "no ROM given";
    return Parsed::kUsageError;
  }
  if (options->test) return Parsed::kTest;
  if (options->list) return Parsed::kList;
  return Parsed::kRun;
}

}  // namespace quillfold::cli
