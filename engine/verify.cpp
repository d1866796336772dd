#include "engine/verify.h"

#include "engine/unpack.h"

namespace quillfold {

std::string VerifyPackedImage(const Bytes& image, const std::vector<PackedBlock>& blocks) {
  std::string why;
  const std::optional<PackedRom> rom = ParsePackedRom(image, &why);
  if (!rom) return why;
  std::size_t bank = 0;
  for (const PackedBlock& block : blocks) {
    const Bytes* stream = nullptr;
    std::string what;
    if (block.kind == BlockKind::kChr) {
      stream = &rom->chr_stream;
      what = "CHR";
    } else if (bank < rom->prg_streams.size()) {
      stream = &rom->prg_streams[bank++];
      what = block.kind == BlockKind::kBank ? "bank " + std::to_string(block.index) : "PRG";
    } else {
      return "it holds fewer streams than blocks were packed";
    }
    const std::optional<Bytes> depacked = DepackStream(*stream, what, block.raw.size(), "that were packed", &why);
    if (!depacked) return why;
    if (*depacked != block.raw) return "the " + what + " stream does not depack to the bytes that were packed";
  }
  return {};
}

}  // namespace quillfold
