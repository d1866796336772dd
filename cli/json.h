// --json: each input's outcome as one line of JSON.
#pragma once

#include <string>

#include "engine/outcome.h"

namespace quillfold::cli {

// One input's outcome as one line of JSON (without the line end): input,
// output, result, bytes_in, bytes_out, warnings (their texts), reason (why it
// was not written, "already packed" for a skipped file) and diagnostics, each
// with its severity, code and text, in order. Texts are as the log gives them
// (names that are not UTF-8 get U+FFFD for the bytes that are not). Such a
// name also comes whole in "input_escaped" or "output_escaped", as the plain
// log prints it (each such byte as \xHH), so that two names that differ in
// those bytes stay two, and each leads to its file.
std::string JsonLine(const Outcome& outcome);

}  // namespace quillfold::cli
