#include "cli/cli.h"

#include <algorithm>
#include <charconv>
#include <csignal>
#include <iostream>
#include <optional>

#include "cli/terminal.h"
#include "engine/batch.h"
#include "engine/log.h"
#include "engine/pack.h"
#include "engine/unpack.h"
#include "runner/runner.h"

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

std::int32_t PackOne(const std::string& path, const Options& options, const PackContext& batch_context) {
  PackContext context = batch_context;  // this file's verification is its own
  ActivityLog& log = context.log;
  const std::string out = OutputPath(path);
  context.verify = !options.no_verify;
  const std::int32_t size = PackAndReport(path, context);
  if (size != 0 && context.verify && options.verify) log.TextOut("Verified " + out);
  return size;
}

// What the batch does with each file: pack it, or with --unpack turn a packed
// ROM back into a plain one.
FileTask TaskFor(const Options& options) {
  FileTask task;
  if (options.unpack) {
    task.output_suffix = "_u.nes";
    task.in_folder = IsPackedRomName;
    task.run = [](const std::string& path, PackContext& context) { return UnpackAndReport(path, context.log); };
    task.refuse = [](const std::string& path, const std::string& reason, ActivityLog& log) {
      log.TextOut("Unable to unpack " + path + ": " + reason);
    };
  } else {
    task.run = [&options](const std::string& path, PackContext& context) { return PackOne(path, options, context); };
  }
  return task;
}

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
         "               ROM (default " + std::to_string(runner::kDefaultTimeLimit.count()) + "; 0: no limit)\n"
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
  ActivityLog log([&](const std::string& msg) {
    status.Clear();
    WriteLogLine(console.out, msg);
    status.Restore();
  });
  runner::Runner runner({.apack = AbsolutePath(options.apack),
                         .cancel = cancel,
                         .time_limit = std::chrono::seconds(options.time_limit)});
  PackContext context{log, runner, [trim = options.trim] { return trim; }, {}};
  BatchDriver driver(context, {.enter_program_dir = false,
                               .jobs = options.jobs > 0 ? options.jobs : BatchDriver::DefaultJobs(),
                               .task = TaskFor(options),
                               .on_progress = [&status](const BatchProgress& progress) { status.Show(progress); }});
  driver.Form_OLEDragDrop(options.paths);
  status.Clear();

  const BatchProgress& done = driver.progress();
  console.status << "quillfold-cli: " << done.packed << (options.unpack ? " unpacked, " : " packed, ") << done.refused
                 << " refused, " << done.raw_bytes << " bytes before, " << done.packed_bytes << " bytes after.\n"
                 << std::flush;
  const bool interrupted = cancel != nullptr && cancel->load();
  return done.refused == 0 && done.done == done.total && !interrupted ? 0 : 1;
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
      std::cerr << "quillfold-cli: " << ShownInTerminal(error) << "\n" << UsageText();
      return 2;
    case Parsed::kRun:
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
