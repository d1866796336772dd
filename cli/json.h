// --json: each input's outcome, or each packed ROM tested or listed, as one
// line of JSON. Texts are as the log gives them (names that are not UTF-8
// get U+FFFD for the bytes that are not).
#pragma once

#include <string>

#include "engine/inspect.h"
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

// One input of a test or listing: "input", "result" ("good", "damaged", "not
// packed", "unreadable"; "listed" for a listing's good ones), "code" (the
// fault's, FaultCode; empty when good), "reason", "layout", "prg_size",
// "chr_size", "packed_size", "ratio" (null when not known); "input_escaped"
// as for an outcome.
std::string JsonLine(const RomReport& report, bool listing);

// The total of a listing: "total" (ROMs listed) and the size fields.
std::string JsonTotalLine(const InspectTally& tally);

}  // namespace quillfold::cli
