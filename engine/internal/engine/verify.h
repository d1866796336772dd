// Verification of a packed ROM before it is written: every stream depacked
// and compared with the block that was handed to the compressor for it.
#pragma once

#include <string>
#include <vector>

#include "engine/blocks.h"
#include "engine/bytes.h"

namespace quillfold {

// Empty when every stream of the packed ROM `image` depacks to its block, else why not.
std::string VerifyPackedImage(const Bytes& image, const std::vector<PackedBlock>& blocks);

}  // namespace quillfold
