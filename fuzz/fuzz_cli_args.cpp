// Arbitrary argument lists for quillfold-cli (the input split at NUL bytes):
// the parser must answer without reading out of bounds, and what it answers
// must hold together: a run has paths taken from the arguments and values in
// their ranges, a usage error says why on one printed line, and the same arguments
// always give the same answer.
#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "cli/terminal.h"

namespace {

using quillfold::cli::Options;
using quillfold::cli::Parsed;

void Check(bool holds) {
  if (!holds) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args;
  std::string arg;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.push_back(arg);
      arg.clear();
    } else {
      arg += static_cast<char>(data[i]);
    }
  }
  if (!arg.empty()) args.push_back(arg);

  Options options;
  std::string error;
  const Parsed parsed = quillfold::cli::ParseArguments(args, &options, &error);
  Options again;
  std::string error_again;
  Check(quillfold::cli::ParseArguments(args, &again, &error_again) == parsed && error_again == error);
  switch (parsed) {
    case Parsed::kUsageError:
      // One line as printed: control characters of the arguments are escaped.
      Check(!error.empty() && quillfold::cli::ShownInTerminal(error).find('\n') == std::string::npos);
      break;
    case Parsed::kRun:
      Check(!options.test && !options.list && !options.verbose);
      // Paths come from the arguments or, with --files-from, a list read later.
      Check(error.empty() && (!options.paths.empty() || !options.files_from.empty()));
      for (const std::string& path : options.paths) {
        Check(std::find(args.begin(), args.end(), path) != args.end());
      }
      Check(options.jobs >= 0 && options.jobs <= 256);
      Check(options.time_limit >= 0 && options.time_limit <= 1'000'000);
      Check(!(options.verify && options.no_verify));
      Check(!options.unpack || (!options.trim && !options.verify && !options.no_verify && options.apack.empty()));
      Check(again.paths == options.paths && again.jobs == options.jobs && again.apack == options.apack &&
            again.output_dir == options.output_dir && again.files_from == options.files_from);
      break;
    case Parsed::kTest:
    case Parsed::kList:
      // One mode, no option of a pack, paths as for a run.
      Check(error.empty() && (!options.paths.empty() || !options.files_from.empty()));
      Check(options.test == (parsed == Parsed::kTest) && options.list == (parsed == Parsed::kList) && !options.unpack);
      Check(!options.trim && !options.verify && !options.no_verify && options.apack.empty() &&
            options.output_dir.empty() && !options.force);
      Check(!options.verbose || options.test);
      Check(options.jobs >= 0 && options.jobs <= 256);
      break;
    case Parsed::kHelp:
    case Parsed::kVersion:
      Check(error.empty());
      break;
  }
  return 0;
}
