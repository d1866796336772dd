#include "cli/cli.h"

#include <algorithm>
#include <charconv>
#include <csignal>
#include <iostream>
#include <optional>

#include "cli/terminal.h"
#include "engine/packer.h"

#ifndef QUILLFOLD_VERSION
#define QUILLFOLD_VERSION "unknown"
#endif

namespace quillfold::cli {
namespace {

constexpr int kMaxJobs = 256;
constexpr int kMaxTimeLimit = 1'000'000;

std::optional<int> ParseJobs(const std::string& text) {
  int value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end || value < 1 || value > kMaxJobs) return std::nullopt;
  return value;
}

// The status line kept on a terminal during a run: drawn over itself with a
// carriage return, blanked before each log line and at the end.
class StatusLine {
 public:
  StatusLine(std::ostream& stream, int columns) : stream_(stream), columns_(columns) {}

  void Show(const BatchProgress& progress) {
    if (columns_ <= 0) return;
    std::string text = std::to_string(progress.done) + "/" + std::to_string(progress.total) + "  " +
                       std::to_string(progress.packed_bytes) + "/" + std::to_string(progress.raw_bytes) + " bytes";
    // One column short of the width, so the terminal never wraps the line.
    const std::size_t room = static_cast<std::size_t>(columns_ - 1);
    if (!progress.current.empty() && Columns(text) + 5 < room) {
      // The end of a long path, where the file's name is, is what shows.
      const std::string name = ShownInTerminal(progress.current);
      const std::size_t fits = room - Columns(text) - 2;
      text += "  " + (Columns(name) <= fits ? name : "..." + LastColumns(name, fits - 3));
    }
    if (Columns(text) > room) text = LastColumns(text, room);
    text_ = text;
    Draw(text);
  }

  // Blanks the line, to make way for a log line or at the end.
  void Clear() {
    if (columns_ <= 0 || shown_ == 0) return;
    Draw("");
  }

  // Draws the last state again after a log line.
  void Restore() {
    if (columns_ <= 0 || text_.empty()) return;
    Draw(text_);
  }

 private:
  static bool Continues(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

  // Characters of UTF-8 text: one column each, near enough for a status line.
  static std::size_t Columns(const std::string& text) {
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) { return !Continues(c); }));
  }

  static std::string LastColumns(const std::string& text, std::size_t count) {
    std::size_t start = text.size();
    for (std::size_t taken = 0; start > 0 && taken < count;) {
      --start;
      if (!Continues(text[start])) ++taken;
    }
    return text.substr(start);
  }

  void Draw(const std::string& text) {
    const std::size_t width = Columns(text);
    std::string line = "\r" + text;
    if (width < shown_) line += std::string(shown_ - width, ' ') + "\r" + text;
    stream_ << line << std::flush;
    shown_ = width;
  }

  std::ostream& stream_;
  const int columns_;
  std::string text_;       // the last state shown
  std::size_t shown_ = 0;  // columns on the terminal now
};

void WriteLogLine(std::ostream& out, const std::string& msg) {
  out << ShownInTerminal(msg) << '\n';
  out.flush();
}

}  // namespace

std::string UsageText() {
  return "Usage: quillfold-cli [--trim] [--verify | --no-verify] [-j N] [--time-limit S] ROM|FOLDER...\n"
         "       quillfold-cli --unpack PACKED|FOLDER...\n"
         "Packs each NES ROM into a file beside it named with the suffix _k.nes.\n"
         "A folder stands for every .nes file inside it and its subfolders.\n"
         "\n"
         "  --trim       cut ROMs with 256k of PRG down to 208k and pack them whole,\n"
         "               instead of packing them bank by bank\n"
         "  -j N         pack up to N ROMs at once (1 to 256, default: one per core)\n"
         "  --verify     say \"Verified\" for each packed ROM that was checked; every\n"
         "               packed ROM is depacked and compared with its input before it\n"
         "               is written, and a mismatch fails that ROM\n"
         "  --no-verify  write packed ROMs without that check\n"
         "  --unpack     turn packed ROMs back into plain iNES files (suffix _u.nes)\n"
         "  --apack PATH run this compressor instead of the apack installed with quillfold\n"
         "  --time-limit S\n"
         "               stop a compressor that runs longer than S seconds, failing that\n"
         "               ROM (default " + std::to_string(DefaultTimeLimit().count()) + "; 0: no limit)\n"
         "  --help       show this text\n"
         "  --version    show the version\n"
         "\n"
         "Exit status: 0 when every ROM was packed (or unpacked), 1 when any was not or the\n"
         "log could not be written to standard output, 2 for a usage error, and 128 + the\n"
         "signal number when a signal ended the batch early (130 for Ctrl-C, 129 when the\n"
         "terminal was closed, 141 when the reader of the output went away, 143 for\n"
         "SIGTERM); the compressor is then stopped and no work folder is left behind.\n";
}

Parsed ParseArguments(const std::vector<std::string>& args, Options* options, std::string* error) {
  bool only_paths = false;
  bool time_limit_given = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (only_paths || arg.empty() || arg[0] != '-' || arg == "-") {
      options->paths.push_back(arg);
    } else if (arg == "--") {
      only_paths = true;
    } else if (arg == "--help" || arg == "-h") {
      return Parsed::kHelp;
    } else if (arg == "--version") {
      return Parsed::kVersion;
    } else if (arg == "--trim") {
      options->trim = true;
    } else if (arg == "--apack" || arg.starts_with("--apack=")) {
      if (arg == "--apack") {
        if (i + 1 == args.size()) {
          *error = "--apack needs a path";
          return Parsed::kUsageError;
        }
        options->apack = args[++i];
      } else {
        options->apack = arg.substr(8);
      }
    } else if (arg == "--time-limit" || arg.starts_with("--time-limit=")) {
      time_limit_given = true;
      std::string value;
      if (arg == "--time-limit") {
        if (i + 1 == args.size()) {
          *error = "--time-limit needs a number of seconds";
          return Parsed::kUsageError;
        }
        value = args[++i];
      } else {
        value = arg.substr(13);
      }
      int seconds = 0;
      const char* end = value.data() + value.size();
      const auto [ptr, ec] = std::from_chars(value.data(), end, seconds);
      if (value.empty() || ec != std::errc() || ptr != end || seconds < 0 || seconds > kMaxTimeLimit) {
        *error = "--time-limit takes a whole number of seconds from 0 (no limit) to " +
                 std::to_string(kMaxTimeLimit) + ", not '" + value + "'";
        return Parsed::kUsageError;
      }
      options->time_limit = seconds;
    } else if (arg == "--verify") {
      options->verify = true;
    } else if (arg == "--no-verify") {
      options->no_verify = true;
    } else if (arg == "--unpack") {
      options->unpack = true;
    } else if (arg == "-j" || arg.starts_with("--jobs=") || (arg.starts_with("-j") && arg.size() > 2)) {
      std::string value;
      if (arg == "-j") {
        if (i + 1 == args.size()) {
          *error = "-j needs a number";
          return Parsed::kUsageError;
        }
        value = args[++i];
      } else {
        value = arg.substr(arg[1] == 'j' ? 2 : 7);
      }
      const std::optional<int> jobs = ParseJobs(value);
      if (!jobs) {
        *error = "-j takes a whole number from 1 to " + std::to_string(kMaxJobs) + ", not '" + value + "'";
        return Parsed::kUsageError;
      }
      options->jobs = *jobs;
    } else {
      *error = "unknown option '" + arg + "'";
      return Parsed::kUsageError;
    }
  }
  if (options->verify && options->no_verify) {
    *error = "--verify and --no-verify cannot be given together";
    return Parsed::kUsageError;
  }
  if (options->unpack) {
    // Unpacking runs no compressor and writes no packed ROM.
    for (const auto& [given, name] : {std::pair{options->trim, "--trim"}, std::pair{options->verify, "--verify"},
                                      std::pair{options->no_verify, "--no-verify"},
                                      std::pair{!options->apack.empty(), "--apack"},
                                      std::pair{time_limit_given, "--time-limit"}}) {
      if (given) {
        *error = std::string(name) + " does not go with --unpack";
        return Parsed::kUsageError;
      }
    }
  }
  if (options->paths.empty()) {
    *error = "no ROM given";
    return Parsed::kUsageError;
  }
  return Parsed::kRun;
}

int RunBatch(const Options& options, const Console& console, const std::atomic<bool>* cancel) {
  StatusLine status(console.status, console.status_columns);
  // The log's lines go to `out` in the order of the paths, the status line
  // making way for each.
  Packer packer({.apack = options.apack,
                 .time_limit = std::chrono::seconds(options.time_limit),
                 .jobs = options.jobs,
                 .verify = !options.no_verify,
                 .log_verified = options.verify,
                 .unpack = options.unpack,
                 .enter_program_dir = false,
                 .stop = cancel},
                {.on_line =
                     [&](const std::string& msg) {
                       status.Clear();
                       WriteLogLine(console.out, msg);
                       status.Restore();
                     },
                 .trim = [trim = options.trim] { return trim; },
                 .on_progress = [&status](const BatchProgress& progress) { status.Show(progress); }});
  packer.AddFiles(options.paths);
  status.Clear();

  const BatchProgress& done = packer.progress();
  console.status << "quillfold-cli: " << done.packed << (options.unpack ? " unpacked, " : " packed, ") << done.refused
                 << " refused, " << done.raw_bytes << " bytes before, " << done.packed_bytes << " bytes after.\n"
                 << std::flush;
  const bool interrupted = cancel != nullptr && cancel->load();
  return done.refused == 0 && done.done == done.total && !interrupted ? 0 : 1;
}

int RunBatch(const Options& options, std::ostream& out, const std::atomic<bool>* cancel) {
  return RunBatch(options, Console{.out = out, .status = std::cerr, .status_columns = 0}, cancel);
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
      std::cerr << "quillfold-cli: " << ShownInTerminal(error) << "\n" << UsageText();
      return 2;
    case Parsed::kRun:
      status = RunBatch(options, {.out = out.stream(), .status = std::cerr, .status_columns = StderrColumns()},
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
