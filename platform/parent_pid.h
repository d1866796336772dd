// How the compressor learns which program started it: the runner sets this
// variable in the compressor's environment to its own process id, and our
// apack ends when that process does (apack/parent.h).
#pragma once

namespace quillfold::parent_pid {

inline constexpr const char* kVariable = "QUILLFOLD_PARENT_PID";

}  // namespace quillfold::parent_pid
