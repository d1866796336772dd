// quillfold-cli --unpack reads any file it is given as a packed ROM. Arbitrary
// bytes through ParsePackedRom, DepackRom and ToInes must never crash or run
// out of bounds, and whatever is accepted must be consistent: the streams
// split the file exactly as its layout says, every stream depacks to exactly
// the size the header gives, and the iNES image is the header's first nine
// bytes (counts of the data written, no trainer flag), seven zeros, the PRG
// and the CHR.
#include <numeric>
#include <string>

#include "engine/unpack.h"
#include "fuzz/engine/fuzz_support.h"

namespace quillfold::fuzz {
namespace {

void UnpackOne(const Bytes& file) {
  std::string why;
  const std::optional<PackedRom> rom = ParsePackedRom(file, &why);
  if (!rom) {
    Check(!why.empty(), "a refusal without a reason");
    return;
  }
  const std::size_t streams =
      std::accumulate(rom->prg_streams.begin(), rom->prg_streams.end(), rom->chr_stream.size(),
                      [](std::size_t sum, const Bytes& stream) { return sum + stream.size(); });
  if (rom->layout == PackedRom::Layout::kAprg) {
    Check(rom->prg_streams.size() == 16 && rom->chr_stream.empty(), "APRG holds 16 bank streams and no CHR");
    Check(16 + 64 + streams == file.size(), "APRG streams do not fill the file after the table");
  } else {
    Check(rom->prg_streams.size() == 1, "AP32 holds one PRG stream");
    Check(16 + streams == file.size(), "AP32 streams do not fill the file after the header");
    Check(rom->chr_stream.empty() == (file[5] == 0), "a CHR stream exactly when the header has CHR");
  }
  for (const Bytes& stream : rom->prg_streams) Check(!stream.empty(), "an empty PRG stream was accepted");

  const std::optional<DepackedRom> depacked = DepackRom(*rom, &why);
  if (!depacked) {
    Check(!why.empty(), "a depack failure without a reason");
    return;
  }
  // Each stream depacked to exactly the size the header gives, never more.
  if (rom->layout == PackedRom::Layout::kAprg) {
    Check(file[4] == 16 && depacked->prg.size() == 16 * 16384, "APRG depacks to 16 banks of 16 KB");
  } else {
    Check(depacked->prg.size() == std::size_t{file[4]} * 16384, "AP32 PRG of the header's PRG count");
  }
  const std::size_t chr_size = rom->layout == PackedRom::Layout::kAprg ? 0 : std::size_t{file[5]} * 8192;
  Check(depacked->chr.size() == std::min<std::size_t>(chr_size, 131072),
        "CHR of the header's CHR count, capped (none for APRG)");
  const Bytes image = ToInes(*depacked);
  Check(image.size() == 16 + depacked->prg.size() + depacked->chr.size(), "iNES image size");
  Check(std::equal(image.begin(), image.begin() + 4, file.begin()) && image[7] == file[7] && image[8] == file[8],
        "iNES header bytes 0-3, 7 and 8");
  Check(image[4] == depacked->prg.size() / 16384 && image[5] == depacked->chr.size() / 8192,
        "iNES header counts give the data written");
  Check(image[6] == (file[6] & ~0x04), "iNES header byte 6 without the trainer flag");
  Check(std::all_of(image.begin() + 9, image.begin() + 16, [](std::uint8_t b) { return b == 0; }),
        "iNES header bytes 9-15 are zero");
  Check(std::equal(depacked->prg.begin(), depacked->prg.end(), image.begin() + 16), "PRG follows the header");
}

}  // namespace
}  // namespace quillfold::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quillfold::fuzz::UnpackOne(quillfold::Bytes(data, data + size));
  return 0;
}
