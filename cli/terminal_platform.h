// What the terminal code asks of each platform (terminal_posix.cpp,
// terminal_win32.cpp; CMake builds the one for the target). Not for use
// outside cli/.
#pragma once

#include <cstddef>

namespace quillfold::cli::platform {

// Sends the platform's stop signals beyond SIGINT and SIGTERM to `handler`
// (SIGHUP and SIGPIPE where there are such).
void InstallMoreStopSignals(void (*handler)(int));

// Writes up to `size` bytes to standard output's descriptor: the count
// written, or a negative number with errno set.
long WriteStdout(const char* data, std::size_t size);

}  // namespace quillfold::cli::platform
