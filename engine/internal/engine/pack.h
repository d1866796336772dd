// PackFile: one iNES ROM in, one packed ROM out (AP32, or APRG for 256 KB of
// PRG packed bank by bank).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <semaphore>
#include <string>
#include <vector>

#include "engine/blocks.h"
#include "engine/bytes.h"
#include "engine/outcome.h"
#include "runner/runner.h"

namespace quillfold {

class WrittenFiles;  // engine/claims.h

// Everything one pack needs besides its two paths. One context per concurrent pack.
struct PackContext {
  runner::Runner& runner;
  // The trim option, read each time a ROM with 256 KB of PRG is met. Empty: off.
  std::function<bool()> trim;
  // Sees every block, as handed to the compressor, of a pack that succeeds
  // (`index` is the bank number for kBank, else 0). May be empty.
  std::function<void(BlockKind kind, int index, const Bytes& raw)> on_block;
  // Asked before the packed ROM is written, with the whole file as it would be
  // written and the blocks behind it. A non-empty answer refuses the pack with
  // that reason (code "check-refused"), and the output is left as it was. May be empty.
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
  // every poll interval, and keeps the diagnostics; cancelling through the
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
};

// Packs `inFile` into `outFile`. Its outcome: packed, with the size of the
// packed ROM written; refused, when the input is not a ROM this packer takes
// as it is; failed, when it was taken but its pack went wrong (work files,
// compressor, verification, writing). Its warnings and reasons are its
// diagnostics, in order; an existing `outFile` is left as it was unless packed.
Outcome PackFile(const std::string& inFile, const std::string& outFile, PackContext& context);

// Packs the ROM image `rom` (read from elsewhere, such as a zip entry) into
// `outFile` exactly as PackFile packs a file holding those bytes; `inName`
// stands for the input in the outcome.
Outcome PackBytes(const Bytes& rom, const std::string& inName, const std::string& outFile, PackContext& context);

}  // namespace quillfold
