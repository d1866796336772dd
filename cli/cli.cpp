#include "cli/cli.h"

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <csignal>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "engine/batch.h"
#include "engine/log.h"
#include "engine/pack.h"
#include "engine/unpack.h"
#include "cli/terminal.h"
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

// What one file's pack left: its log lines and whether it succeeded.
struct FileOutcome {
  std::vector<std::string> lines;
  bool ok = false;
};

FileOutcome PackOne(const std::string& path, const Options& options, runner::Runner& runner) {
  FileOutcome outcome;
  ActivityLog log;
  PackContext context{log, runner, [trim = options.trim] { return trim; }, {}};
  const std::string out = OutputPath(path);
  context.verify = !options.no_verify;
  outcome.ok = PackAndReport(path, context) != 0;
  if (outcome.ok && context.verify && options.verify) log.TextOut("Verified " + out);
  outcome.lines = log.lines();
  return outcome;
}

FileOutcome UnpackOne(const std::string& path) {
  ActivityLog log;
  FileOutcome outcome;
  outcome.ok = UnpackAndReport(path, log) != 0;
  outcome.lines = log.lines();
  return outcome;
}

FileOutcome ProcessOne(const std::string& path, const Options& options, runner::Runner& runner) {
  return options.unpack ? UnpackOne(path) : PackOne(path, options, runner);
}

}  // namespace

std::string UsageText() {
  return "Usage: quillfold-cli [--trim] [--verify | --no-verify] [-j N] [--time-limit S] ROM...\n"
         "       quillfold-cli --unpack PACKED...\n"
         "Packs each NES ROM into a file beside it named with the suffix _k.nes.\n"
         "\n"
         "  --trim       cut ROMs with 256k of PRG down to 208k and pack them whole,\n"
         "               instead of packing them bank by bank\n"
         "  -j N         pack up to N ROMs at once (1 to 256, default 1)\n"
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
                                      std::pair{!options->apack.empty(), "--apack"}}) {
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

int RunBatch(const Options& options, std::ostream& out, const std::atomic<bool>* cancel) {
  const std::size_t count = options.paths.size();
  const std::size_t workers = std::min<std::size_t>(static_cast<std::size_t>(options.jobs), count);

  std::mutex mutex;
  std::condition_variable finished;
  std::vector<std::optional<FileOutcome>> outcomes(count);
  std::atomic<std::size_t> next{0};

  // Each worker packs with its own runner, so its work files sit in a
  // directory of its own. Files are taken in order; their lines are printed
  // in order as soon as every earlier file is done.
  auto work = [&] {
    runner::Runner runner(
        {.apack = options.apack, .cancel = cancel, .time_limit = std::chrono::seconds(options.time_limit)});
    for (;;) {
      const std::size_t index = next.fetch_add(1);
      if (index >= count) break;
      FileOutcome outcome;
      if (cancel == nullptr || !cancel->load()) outcome = ProcessOne(options.paths[index], options, runner);
      const std::lock_guard lock(mutex);
      outcomes[index] = std::move(outcome);
      finished.notify_all();
    }
  };
  std::vector<std::jthread> threads;
  threads.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) threads.emplace_back(work);

  bool all_ok = true;
  for (std::size_t index = 0; index < count; ++index) {
    FileOutcome outcome;
    {
      std::unique_lock lock(mutex);
      finished.wait(lock, [&] { return outcomes[index].has_value(); });
      outcome = std::move(*outcomes[index]);
    }
    for (const std::string& line : outcome.lines) out << ShownInTerminal(line) << '\n';
    out.flush();
    all_ok = all_ok && outcome.ok;
  }
  return all_ok ? 0 : 1;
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
      status = RunBatch(options, out.stream(), StopRequested());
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
