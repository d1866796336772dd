// What the terminal code asks of each platform (terminal_posix.cpp,
// terminal_win32.cpp; CMake builds the one for the target). Not for use
// outside cli/.
#pragma once

#include <cstddef>

namespace quillfold::cli::platform {

// Sends the platform's stop signals to `handler`: SIGINT and SIGTERM, and
// SIGHUP and SIGPIPE where there are such. Where the platform can, a call
// blocked when one arrives is not resumed (no SA_RESTART) but fails with
// EINTR, so that nothing waits on after a stop.
void InstallStopSignals(void (*handler)(int));

// Writes up to `size` bytes to standard output's descriptor: the count
// written, or a negative number with errno set.
long WriteStdout(const char* data, std::size_t size);

}  // namespace quillfold::cli::platform
