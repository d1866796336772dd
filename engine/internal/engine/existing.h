// What already stands where an output is to go, and whether a pack or an
// unpack may replace it: only a packed ROM of ours is replaced unasked.
#pragma once

#include <string>

#include "engine/bytes.h"

namespace quillfold {

// True when `path` (links followed) is a regular file that begins with an
// iNES header ("NES") tagged AP32 or APRG in bytes 12-15: a packed ROM of
// ours. False when it is anything else or cannot be read.
bool IsPackedRomFile(const std::string& path);

// The line that keeps a pack from replacing `outFile`: empty when there is
// nothing there or a packed ROM, else "OUT exists and is not a packed ROM:
// it was left as it is." Devices, FIFOs and folders are never opened here.
std::string ForeignOutput(const std::string& outFile);

// The line that refuses a pack whose existing `outFile` another program holds
// open: "Cannot write OUT: it is in use by another program; it was left as it is."
std::string OutputInUse(const std::string& outFile);

// The reason that keeps an unpack from replacing `outFile` with `image`:
// empty when there is nothing there or it holds `image` byte for byte.
std::string DifferentUnpackOutput(const std::string& outFile, const Bytes& image);

// Makes the folder `outFile` goes into, and those above it, when missing.
// False, with `why` set to the system's reason, when it cannot.
bool MakeFolderFor(const std::string& outFile, std::string* why);

}  // namespace quillfold
