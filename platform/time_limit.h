// The compressor's default time limit, in a header of its own: the runner
// enforces it, and the engine's face gives it to the front ends (their option
// defaults and help) without the rest of the runner.
#pragma once

#include <chrono>

namespace quillfold::platform {

// Longest run of the compressor allowed by default: many times what apack
// takes on the largest input it accepts (the README's Measured table), so
// that it stops only a compressor that hangs, never a slow machine's honest
// run.
inline constexpr std::chrono::seconds kDefaultTimeLimit{600};

}  // namespace quillfold::platform
