// PackFile: one iNES ROM in, one packed ROM out (AP32, or APRG for 256 KB of
// PRG packed bank by bank).
#pragma once

#include <cstdint>
#include <functional>
#include <semaphore>
#include <string>
#include <vector>

#include "engine/blocks.h"
#include "engine/bytes.h"
#include "engine/log.h"
#include "runner/runner.h"

namespace quillfold {

class WrittenFiles;  // engine/claims.h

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
  // Depack every stream of the packed ROM and compare it with its block before
  // the ROM replaces anything; a mismatch refuses the pack with its reason. A
  // compressor that exits 0 with wrong bytes can then never replace a good ROM.
  bool verify = true;
  // Shared by the packs of a batch that run at once. When set, every compressor
  // run of this pack holds one slot while it runs, and the sixteen banks of a
  // banked ROM are compressed at once, each on a thread of its own with a
  // runner (and so a work folder) of its own, made from `runner`'s options
  // without service_events. The calling thread waits, calling service_events
  // every poll interval, and does all the logging; cancelling through the
  // runner's options ends every compressor of the pack. The packed ROM is the
  // same byte for byte. Empty: one run after another on `runner`.
  std::counting_semaphore<>* compressor_slots = nullptr;
  // Replace an existing output that is not a packed ROM of ours. Without it
  // such a file is left as it is and the pack refused, before any work.
  bool force = false;
  // Make the output's folder, and any above it, when it does not exist.
  bool make_output_folder = false;
  // The files the batch has written, and the input this pack is for, of drop
  // `drop`. When set, an output that is already a file another input of the
  // same drop wrote (whatever name it was written under) is refused, naming
  // that input, before any work and again as it is written.
  WrittenFiles* written = nullptr;
  std::string written_for;
  std::size_t drop = 0;
  // Set by PackFile: true when the ROM was taken but its pack went wrong (work
  // files, compressor, verification, writing), false when it was written or
  // turned down as it is.
  bool failed = false;
};

// Packs `inFile` into `outFile`. Returns the size of the packed ROM written, or
// 0 when nothing was written (refusals and reasons are logged; an existing
// `outFile` is then left as it was).
std::int32_t PackFile(const std::string& inFile, const std::string& outFile, PackContext& context);

// Packs the ROM image `rom` (read from elsewhere, such as a zip entry) into
// `outFile` exactly as PackFile packs a file holding those bytes; `inName`
// stands for the input in the log. Returns as PackFile does.
std::int32_t PackBytes(const Bytes& rom, const std::string& inName, const std::string& outFile, PackContext& context);

}  // namespace quillfold
