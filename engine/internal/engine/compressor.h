// One run of the compressor on one block, through two work files of a runner.
#pragma once

#include <optional>
#include <string>

#include "engine/bytes.h"
#include "engine/outcome.h"
#include "runner/runner.h"

namespace quillfold {

// Runs the compressor on `raw` through the work files `source` and `packed`.
// The stream it wrote, or nullopt with `why` set to the reason: the runner's
// account of a failed run ("compressor-failed"), or what was wrong with what
// it left ("compressor-no-output", "compressor-empty-output",
// "compressor-oversized", "work-file-write", "work-file-read").
std::optional<Bytes> CompressBlock(runner::Runner& runner, const Bytes& raw, const std::string& source,
                                   const std::string& packed, Diagnostic* why);

}  // namespace quillfold
