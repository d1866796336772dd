// The apack program: its options and the work behind them, apart from main()
// so that main stays a few lines.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "apack/apack.h"

namespace apack::tool {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;  // a file could not be read, packed, depacked or written
inline constexpr int kExitUsage = 2;

struct Options {
  bool depack = false;        // -d: depack SRC instead of packing it
  bool header = false;        // --header: put the 24-byte header in front when packing
  std::size_t max_size = kDefaultMaxSize;  // --max-size: largest depacked size accepted
  std::string source;
  std::string destination;
};

// Fills `options` from the command line. Returns an exit code when the
// program is done already (--help, --version, or a usage error, reported on
// standard error), nullopt when Run should follow.
std::optional<int> ParseArguments(int argc, const char* const* argv, Options& options);

// Packs or depacks as `options` say; reports problems on standard error and
// returns the exit code. DST is replaced only by a complete file.
int Run(const Options& options);

}  // namespace apack::tool
