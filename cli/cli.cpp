#include "cli/cli.h"

#include <algorithm>
#include <iostream>
#include <string>
#include <vector>

#include "cli/terminal.h"

#ifndef QUILLFOLD_VERSION
#define QUILLFOLD_VERSION "unknown"
#endif

namespace quillfold::cli {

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
