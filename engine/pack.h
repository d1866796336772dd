// PackFile: one iNES ROM in, one packed ROM out (AP32, or APRG for 256 KB of
// PRG packed bank by bank).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/blocks.h"
#include "engine/bytes.h"
#include "engine/log.h"
#include "runner/runner.h"

namespace quillfold {

// Everything one pack needs besides its two paths. One context per concurrent pack.
struct PackContext {
  ActivityLog& log;
  runner::Runner& runner;
  // The trim option, read each time a ROM with 256 KB of PRG is met. Empty: off.
  std::function<bool()> trim;
  // Sees every block, as handed to the compressor, of a pack that succeeds
  // (`index` is the bank number for kBank, else 0). May be empty.
  std::function<void(BlockKind kind, int index, const Bytes& raw)> on_block;
  // Asked before the packed ROM is written, with the whole file as it would be
  // written and the blocks behind it. A non-empty answer refuses the pack with
  // that reason, and the output is left as it was. May be empty.
  std::function<std::string(const Bytes& image, const std::vector<PackedBlock>& blocks)> check;
};

// Packs `inFile` into `outFile`. Returns the size of the packed ROM written, or
// 0 when nothing was written (refusals and reasons are logged; an existing
// `outFile` is then left as it was).
std::int32_t PackFile(const std::string& inFile, const std::string& outFile, PackContext& context);

}  // namespace quillfold
