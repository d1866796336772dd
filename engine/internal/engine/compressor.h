// One run of the compressor on one block, through two work files of a runner.
#pragma once

#include <optional>
#include <string>

#include "engine/bytes.h"
#include "runner/runner.h"

namespace quillfold {

// Runs the compressor on `raw` through the work files `source` and `packed`.
// The stream it wrote, or nullopt with `why` set to the line to log (the
// runner's account of a failed run; empty when the run ended well but left
// no usable stream).
std::optional<Bytes> CompressBlock(runner::Runner& runner, const Bytes& raw, const std::string& source,
                                   const std::string& packed, std::string* why);

}  // namespace quillfold
