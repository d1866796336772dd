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
#include "runner/runner.h"

#ifndef QUILLFOLD_VERSION
#define QUILLFOLD_VERSION "unknown"
#endif

namespace quillfold::cli {
namespace {

constexpr int kMaxJobs = 256;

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
  if (options.verify) {
    // The image is checked before it replaces anything at the output path.
    context.check = [&out](const Bytes& image, const std::vector<PackedBlock>& blocks) {
      const std::string why = VerifyPackedImage(image, blocks);
      return why.empty() ? why : "Verification failed for " + out + ": " + why;
    };
  }
  outcome.ok = PackAndReport(path, context) != 0;
  if (outcome.ok && options.verify) log.TextOut("Verified " + out);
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

std::atomic<bool> g_interrupted{false};
std::atomic<int> g_signal{0};
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free);

extern "C" void OnInterrupt(int signal) {
  g_signal.store(signal);
  g_interrupted.store(true);
}

}  // namespace

std::string UsageText() {
  return "Usage: quillfold-cli [--trim] [--verify] [-j N] ROM...\n"
         "       quillfold-cli --unpack PACKED...\n"
         "Packs each NES ROM into a file beside it named with the suffix _k.nes.\n"
         "\n"
         "  --trim       cut ROMs with 256k of PRG down to 208k and pack them whole,\n"
         "               instead of packing them bank by bank\n"
         "  -j N         pack up to N ROMs at once (1 to 256, default 1)\n"
         "  --verify     depack each packed ROM before it is written and compare it\n"
         "               with its input; a mismatch fails that ROM\n"
         "  --unpack     turn packed ROMs back into plain iNES files (suffix _u.nes)\n"
         "  --apack PATH run this compressor instead of the apack installed with quillfold\n"
         "  --help       show this text\n"
         "  --version    show the version\n"
         "\n"
         "Exit status: 0 when every ROM was packed (or unpacked), 1 when any was not, 2 for a usage error.\n";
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
    } else if (arg == "--verify") {
      options->verify = true;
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
  if (options->unpack) {
    // Unpacking runs no compressor and writes no packed ROM.
    for (const auto& [given, name] : {std::pair{options->trim, "--trim"}, std::pair{options->verify, "--verify"},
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
    runner::Runner runner({.apack = options.apack, .cancel = cancel});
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
    for (const std::string& line : outcome.lines) out << line << '\n';
    out.flush();
    all_ok = all_ok && outcome.ok;
  }
  return all_ok ? 0 : 1;
}

int Main(int argc, char** argv) {
  const std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
  Options options;
  std::string error;
  switch (ParseArguments(args, &options, &error)) {
    case Parsed::kHelp:
      std::cout << UsageText();
      return 0;
    case Parsed::kVersion:
      std::cout << "quillfold-cli " << QUILLFOLD_VERSION << '\n';
      return 0;
    case Parsed::kUsageError:
      std::cerr << "quillfold-cli: " << error << "\n" << UsageText();
      return 2;
    case Parsed::kRun:
      break;
  }
  std::signal(SIGINT, OnInterrupt);
  std::signal(SIGTERM, OnInterrupt);
  const int status = RunBatch(options, std::cout, &g_interrupted);
  if (g_interrupted.load()) {
    std::cerr << "quillfold-cli: interrupted\n";
    return 128 + g_signal.load();
  }
  return status;
}

}  // namespace quillfold::cli
