// --json: each input's result as one line of JSON.
#pragma once

#include <string>

#include "engine/packer.h"

namespace quillfold::cli {

// One input's result as one line of JSON (without the line end), its texts
// as the log gives them (names that are not UTF-8 get U+FFFD for the bytes
// that are not).
std::string JsonLine(const FileResult& result);

}  // namespace quillfold::cli
