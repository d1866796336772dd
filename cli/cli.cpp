#include "cli/cli.h"

#include <algorithm>
#include <charconv>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <set>
#include <string_view>

#include "cli/terminal.h"
#include "engine/packer.h"
#include "fileio/fileio.h"

#include <nlohmann/json.hpp>

#ifndef QUILLFOLD_VERSION
#define QUILLFOLD_VERSION "unknown"
#endif

namespace quillfold::cli {
namespace {

constexpr int kMaxJobs = 256;
constexpr int kMaxTimeLimit = 1'000'000;

// The status line kept on a terminal during a run: drawn over itself with a
// carriage return, blanked before each log line and at the end. It is
// measured in the columns the terminal gives its characters, and never
// reaches the last column, so that the terminal never wraps it, even just
// after the terminal was made narrower.
class StatusLine {
 public:
  StatusLine(std::ostream& stream, std::function<int()> columns) : stream_(stream), columns_(std::move(columns)) {}

  void Show(const BatchProgress& progress) {
    progress_ = progress;
    Draw(Text());
  }

  // Blanks the line, to make way for a log line or at the end.
  void Clear() {
    if (shown_ == 0) return;
    Draw("");
  }

  // Draws the last state again after a log line.
  void Restore() {
    if (progress_) Draw(Text());
  }

 private:
  // The columns the line may take now, 0 for none.
  std::size_t Room() const {
    const int columns = columns_ ? columns_() : 0;
    return columns > 1 ? static_cast<std::size_t>(columns - 1) : 0;
  }

  std::string Text() const {
    const std::size_t room = Room();
    if (room == 0 || !progress_) return {};
    const BatchProgress& progress = *progress_;
    std::string text = std::to_string(progress.done) + "/" + std::to_string(progress.total) + "  " +
                       std::to_string(progress.packed_bytes) + "/" + std::to_string(progress.raw_bytes) + " bytes";
    if (!progress.current.empty() && DisplayWidth(text) + 5 < room) {
      // The end of a long path, where the file's name is, is what shows.
      const std::string name = ShownInTerminal(progress.current);
      const std::size_t fits = room - DisplayWidth(text) - 2;
      text += "  " + (DisplayWidth(name) <= fits ? name : "..." + std::string(LastColumns(name, fits - 3)));
    }
    if (DisplayWidth(text) > room) text = std::string(LastColumns(text, room));
    return text;
  }

  void Draw(const std::string& text) {
    const std::size_t room = Room();
    if (room == 0 && shown_ == 0) return;
    const std::size_t width = DisplayWidth(text);
    std::string line = "\r" + text;
    // Blanks what the last state left, up to the width there is now.
    const std::size_t blank = std::min(shown_, room);
    if (width < blank) line += std::string(blank - width, ' ') + "\r" + text;
    stream_ << line << std::flush;
    shown_ = width;
  }

  std::ostream& stream_;
  const std::function<int()> columns_;
  std::optional<BatchProgress> progress_;  // the last state shown
  std::size_t shown_ = 0;                  // columns on the terminal now
};

std::string_view ResultName(FileResult::Kind kind) {
  switch (kind) {
    case FileResult::Kind::kPacked: return "packed";
    case FileResult::Kind::kRefused: return "refused";
    case FileResult::Kind::kFailed: return "failed";
    case FileResult::Kind::kStopped: return "stopped";
    case FileResult::Kind::kSkipped: return "skipped";
  }
  return "failed";
}

// True when `text` is UTF-8 throughout.
bool IsUtf8(const std::string& text) {
  try {
    (void)nlohmann::json(text).dump();
    return true;
  } catch (const nlohmann::json::type_error&) {
    return false;
  }
}

// One input's result as one line of JSON, its texts as the log gives them
// (names that are not UTF-8 get U+FFFD for the bytes that are not). Such a
// name also comes whole in "input_escaped" or "output_escaped", as the
// plain log prints it (each such byte as \xHH), so that two names that
// differ in those bytes stay two, and each leads to its file.
std::string JsonLine(const FileResult& result) {
  nlohmann::ordered_json line = {
      {"input", result.input},
      {"output", result.output},
      {"result", ResultName(result.kind)},
      {"bytes_in", result.bytes_in},
      {"bytes_out", result.bytes_out},
      {"warnings", result.warnings},
      {"reason", result.reason},
  };
  if (result.kind == FileResult::Kind::kSkipped) line["reason"] = "already packed";
  if (!IsUtf8(result.input)) line["input_escaped"] = ShownInTerminal(result.input);
  if (!IsUtf8(result.output)) line["output_escaped"] = ShownInTerminal(result.output);
  return line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// What --quiet keeps of a file's lines: its warnings, and every line of a
// file that was not written.
std::vector<std::string> QuietLines(const FileResult& result) {
  if (result.kind == FileResult::Kind::kSkipped) return {};
  return result.kind == FileResult::Kind::kPacked ? result.warnings : result.lines;
}

void WriteLogLine(std::ostream& out, const std::string& msg) {
  out << ShownInTerminal(msg) << '\n';
  out.flush();
}

}  // namespace

namespace {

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
      "143 for SIGTERM); the compressor is then stopped and no work folder is left.\n";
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
  if (options->paths.empty() && options->files_from.empty()) {
    *error = "no ROM given";
    return Parsed::kUsageError;
  }
  return Parsed::kRun;
}

std::vector<std::string> ReadPathList(std::istream& in) {
  std::vector<std::string> paths;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) paths.push_back(std::move(line));
  }
  return paths;
}

// Why the list `path` of --files-from cannot be read as a list of paths (a
// folder, nothing there), before it is opened; empty when it may be.
static std::string ListFileProblem(const std::string& path) {
  std::error_code error;
  const std::filesystem::file_status status = std::filesystem::status(fileio::PathFromUtf8(path), error);
  if (error) return error.message();
  if (std::filesystem::is_directory(status)) return "Is a directory";
  return {};
}

int RunBatch(const Options& options, const Console& console, const std::atomic<bool>* cancel) {
  std::vector<std::string> paths = options.paths;
  // Every list given is read, in the order given, after the paths named.
  for (const std::string& list_file : options.files_from) {
    std::ifstream file;
    const bool from_stdin = list_file == "-";
    // A folder opens as a stream that reads nothing, and a closed standard
    // input reads as empty: neither is an empty list.
    std::string why = from_stdin ? (StandardInputIsOpen() ? "" : "standard input is closed")
                                 : ListFileProblem(list_file);
    if (why.empty() && !from_stdin) file.open(fileio::PathFromUtf8(list_file));
    std::istream& list = from_stdin ? std::cin : file;
    std::vector<std::string> more;
    if (why.empty() && list) {
      more = ReadPathList(list);
      if (list.bad()) why = "it could not be read to its end";
    } else if (why.empty()) {
      why = "it cannot be opened";
    }
    if (!why.empty()) {
      console.status << "quillfold-cli: cannot read the list of files " << ShownInTerminal(list_file) << ": "
                     << why << '\n';
      return 2;
    }
    paths.insert(paths.end(), more.begin(), more.end());
  }

  StatusLine status(console.status, console.status_columns);
  // Shows `msg` on `console.out`, the status line making way for it.
  const auto show = [&](const std::string& msg) {
    status.Clear();
    WriteLogLine(console.out, msg);
    status.Restore();
  };
  // The log's lines go to `out` in the order of the paths; with --quiet only
  // what matters of each file's lines, with --json one object for each.
  PackerHooks hooks{.trim = [trim = options.trim] { return trim; },
                    .on_progress = [&status](const BatchProgress& progress) { status.Show(progress); }};
  if (options.json) {
    hooks.on_file = [&](const FileResult& result) {
      status.Clear();
      console.out << JsonLine(result) << '\n' << std::flush;
      status.Restore();
    };
    // Lines that belong to no input go with the summary.
    hooks.on_note = [&](const std::string& msg) {
      status.Clear();
      console.status << "quillfold-cli: " << ShownInTerminal(msg) << '\n' << std::flush;
    };
  } else if (options.quiet) {
    hooks.on_file = [&](const FileResult& result) {
      for (const std::string& line : QuietLines(result)) show(line);
    };
    hooks.on_note = show;
  } else {
    hooks.on_line = show;
  }
  Packer packer({.apack = options.apack,
                 .time_limit = std::chrono::seconds(options.time_limit),
                 .jobs = options.jobs,
                 .verify = !options.no_verify,
                 .log_verified = options.verify,
                 .unpack = options.unpack,
                 .output_dir = options.output_dir,
                 .force = options.force,
                 .enter_program_dir = false,
                 .stop = cancel},
                std::move(hooks));
  packer.AddFiles(paths);
  status.Clear();

  const BatchProgress& done = packer.progress();
  console.status << "quillfold-cli: " << SummaryLine(done, options.unpack) << "\n" << std::flush;
  const bool interrupted = cancel != nullptr && cancel->load();
  return done.refused == 0 && done.stopped == 0 && done.unreadable == 0 && done.done == done.total && !interrupted
             ? 0
             : 1;
}

int RunBatch(const Options& options, std::ostream& out, const std::atomic<bool>* cancel) {
  return RunBatch(options, Console{.out = out, .status = std::cerr, .status_columns = {}}, cancel);
}

int Main(int argc, char** argv) {
  const std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
  Options options;
  std::string error;
  InstallStopSignals();
  StandardOutput out;
  int status = 0;
  switch (ParseArguments(args, &options, &error)) {
    case Parsed::kHelp:
      out.stream() << UsageText();
      break;
    case Parsed::kVersion:
      out.stream() << "quillfold-cli " << QUILLFOLD_VERSION << '\n';
      break;
    case Parsed::kUsageError:
      std::cerr << "quillfold-cli: " << ShownInTerminal(error) << "\nTry 'quillfold-cli --help'.\n";
      return 2;
    case Parsed::kRun:
      if (const std::string notice = TempFolderNotice(); !notice.empty()) {
        std::cerr << "quillfold-cli: " << ShownInTerminal(notice) << '\n';
      }
      status = RunBatch(options, {.out = out.stream(), .status = std::cerr, .status_columns = StderrColumnsNow},
                        StopRequested());
      break;
  }
  const std::string write_error = out.Finish();
  if (StopSignal() != 0) {
    std::cerr << "quillfold-cli: interrupted\n";
    return 128 + StopSignal();
  }
  if (!write_error.empty()) {
    std::cerr << "quillfold-cli: cannot write to standard output: " << write_error << '\n';
    return 1;
  }
  return status;
}

}  // namespace quillfold::cli
