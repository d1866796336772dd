/*
 * Builds the inputs and reference streams that the apack tests run on. A bit writer interleaves
 * tag bytes with data bytes, and HandStream drives it item by item while keeping the expected
 * output, the last offset and whether a match came last, since these decide which item is legal
 * next. A greedy encoder on top of it turns generated tiles, code and ROM images into complete
 * streams. The generated data comes from fixed seeds, so a seed belongs to its test case, and the
 * order of random draws is part of the result.
 */
#include "test_data.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string_view>

#include "engine/blocks.h"

namespace apack::test {

// A data byte goes at the end even while a tag byte is partly filled; the open tag keeps its
// earlier place, found through tag_at_.
StreamWriter& StreamWriter::Byte(std::uint8_t byte) {
  bytes_.push_back(byte);
  return *this;
}

// Sends the highest of the `count` bits first. On a fresh writer Bits(0b110, 3) reserves one tag
// byte, makes it 0xC0 and leaves 5 bits free for later calls.
StreamWriter& StreamWriter::Bits(std::uint32_t value, int count) {
  for (int i = count - 1; i >= 0; --i) {
    if (tag_bits_left_ == 0) {
      // The tag byte is reserved when its first bit is needed, before the data bytes that follow
      // it. Its index is kept, not a pointer, because bytes_ may reallocate as it grows.
      tag_at_ = bytes_.size();
      bytes_.push_back(0);
      tag_bits_left_ = 8;
    }
    --tag_bits_left_;
    if (value >> i & 1u) bytes_[tag_at_] = static_cast<std::uint8_t>(bytes_[tag_at_] | 1u << tag_bits_left_);
  }
  return *this;
}

// The top set bit is implied and not sent; each lower bit is followed by 1 if more come, else 0.
// So 5 (binary 101) goes out as 0 1 1 0. A value of 1 would send nothing, and 0 has no set bit to
// end the search below.
StreamWriter& StreamWriter::Gamma(std::uint64_t value) {
  int top = 63;
  while ((value >> top & 1u) == 0) --top;
  for (int i = top - 1; i >= 0; --i) {
    Bits(static_cast<std::uint32_t>(value >> i & 1u), 1);
    Bits(i > 0 ? 1u : 0u, 1);
  }
  return *this;
}

std::optional<std::filesystem::path> SharedDir() {
  const std::filesystem::path dir(QUILLFOLD_SHARED_DIR);
  std::error_code ec;
  // The error_code overload makes a folder that cannot be examined count as absent instead of
  // throwing.
  if (!std::filesystem::is_directory(dir, ec)) return std::nullopt;
  return dir;
}

// An empty file gives an empty Bytes, while nullopt means that it could not be opened.
std::optional<Bytes> ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<NamedBlock> RomBlocks(const std::filesystem::path& roms_dir) {
  std::vector<std::filesystem::path> roms;
  for (const auto& entry : std::filesystem::directory_iterator(roms_dir)) roms.push_back(entry.path());
  // Directory iteration has no specified order, so sorting keeps the blocks in the same order from
  // run to run.
  std::sort(roms.begin(), roms.end());

  std::vector<NamedBlock> blocks;
  for (const auto& path : roms) {
    const std::optional<Bytes> rom = ReadFile(path);
    if (!rom) continue;
    std::optional<quillfold::RomCut> cut = quillfold::CutRom(*rom, false);
    // Files that cannot be read or cut are passed over, so the result may hold fewer ROMs than the
    // folder, or none.
    if (!cut) continue;
    for (quillfold::PackedBlock& block : cut->blocks) {
      std::string name = block.kind == quillfold::BlockKind::kPrg   ? "prg"
                         : block.kind == quillfold::BlockKind::kChr ? "chr"
                         : "bank" + std::string(block.index < 10 ? "0" : "") + std::to_string(block.index);
      blocks.push_back({path.filename().string() + ":" + name, std::move(block.raw)});
    }
  }
  return blocks;
}

// Draws values from 0 to alphabet - 1, so `alphabet` must be 1 to 256: 0 would wrap to the whole
// unsigned range. The caller's rng moves on, so successive calls give different bytes.
Bytes RandomBytes(std::mt19937& rng, std::size_t size, unsigned alphabet) {
  std::uniform_int_distribution<unsigned> byte(0, alphabet - 1);
  Bytes data(size);
  for (auto& b : data) b = static_cast<std::uint8_t>(byte(rng));
  return data;
}

}  // namespace apack::test

// ---------------------------------------------------------------------------
// Streams written item by item, and ROM-shaped data.

namespace apack::test {

const char* ItemName(Item item) {
  switch (item) {
    case Item::kLiteral: return "literal";
    case Item::kNormal: return "normal match";
    case Item::kRepeat: return "repeat match";
    case Item::kShort: return "short match";
    case Item::kSingle: return "single byte";
    case Item::kZero: return "zero byte";
    case Item::kCount: break;
  }
  return "?";
}

// The first byte goes out bare, without a tag bit, yet it counts as a literal.
HandStream::HandStream(std::uint8_t first) {
  writer_.Byte(first);
  data_.push_back(first);
  ++counts_[static_cast<int>(Item::kLiteral)];
}

HandStream& HandStream::Literal(std::uint8_t byte) {
  writer_.Literal(byte);
  data_.push_back(byte);
  // r0_ is kept while the flag is cleared, which is what lets the next match be a repeat.
  last_was_match_ = false;
  ++counts_[static_cast<int>(Item::kLiteral)];
  return *this;
}

// The shortest length per class follows from Match(): a gamma code cannot be below 2, and far
// offsets send the length less 1 or 2. At 1280 a length of 3 is sent as 2, so 2 is refused; at
// 32000 the least is 4. A repeat sends its length unchanged, so 2 is enough at any offset.
bool HandStream::CanMatch(std::uint32_t offset, std::uint32_t length) const {
  if (offset == 0 || offset > data_.size() || length < 2) return false;
  if (CanRepeat() && offset == r0_) return true;
  if (offset < 128) return true;  // short match for 2-3 bytes, normal from 4
  if (offset < 1280) return true;
  if (offset < 32000) return length >= 3;
  return length >= 4;
}

// Copies one byte at a time, reading size() afresh, so a match may overlap its own output: offset
// 1 repeats the last byte `length` times.
void HandStream::Copy(std::uint32_t offset, std::uint32_t length) {
  for (std::uint32_t i = 0; i < length; ++i) data_.push_back(data_[data_.size() - offset]);
}

HandStream& HandStream::Match(std::uint32_t offset, std::uint32_t length) {
  // Checked before anything is written, so a refused match leaves the stream and the data
  // unchanged.
  if (!CanMatch(offset, length)) throw std::logic_error("no item can copy this match");
  if (CanRepeat() && offset == r0_) {
    writer_.Repeat(length);
    ++counts_[static_cast<int>(Item::kRepeat)];
  } else if (offset < 128 && length <= 3) {
    // Offset 5 with length 3 gives 5 << 1 | 1 = 11. The offset is at least 1 here, so the byte
    // cannot be the 0 that ends a stream.
    writer_.Short(static_cast<std::uint8_t>(offset << 1 | (length - 2)));
    ++counts_[static_cast<int>(Item::kShort)];
  } else {
    // The length is sent less what the offset's class adds to it.
    std::uint32_t code = length;
    // Both decrements apply from 32000 up, so length 4 is sent as 2 there; below 128 length 4 is
    // also sent as 2.
    if (offset >= 32000) --code;
    if (offset >= 1280) --code;
    if (offset < 128) code -= 2;
    const std::uint64_t high = offset >> 8;
    // After a literal or single byte, a high code of 2 means a repeat, so real offsets start at 3.
    // After a match no repeat can follow and they start at 2. Offset 1280 (high part 5, low byte
    // 0) is thus sent as 7 after a match and 8 otherwise.
    writer_.Normal(high + (last_was_match_ ? 2 : 3), static_cast<std::uint8_t>(offset), code);
    ++counts_[static_cast<int>(Item::kNormal)];
  }
  Copy(offset, length);
  // Short matches set r0_ too, so a later repeat can reuse their offset.
  r0_ = offset;
  last_was_match_ = true;
  return *this;
}

// The distance is sent in 4 bits, hence the limit of 15. Like a literal, it leaves r0_ alone and
// allows a repeat next.
HandStream& HandStream::Single(std::uint32_t back) {
  if (back > 15 || back > data_.size()) throw std::logic_error("single byte out of reach");
  writer_.Single(back);
  data_.push_back(back == 0 ? std::uint8_t{0} : data_[data_.size() - back]);
  last_was_match_ = false;
  ++counts_[static_cast<int>(back == 0 ? Item::kZero : Item::kSingle)];
  return *this;
}

// The end mark adds nothing to data_ or to the item counts.
HandStream& HandStream::End() {
  writer_.End();
  return *this;
}

// Throws std::out_of_range on empty data, through at(0). In the main loop `at` equals the number
// of bytes already in out.data(), so an offset means the same to the search and to HandStream.
HandStream HandEncode(const Bytes& data) {
  // Caps the candidates tried per position, so long runs with one key do not make the search
  // quadratic.
  constexpr std::size_t kChain = 48;
  HandStream out(data.at(0));
  const std::size_t n = data.size();
  // Earlier positions by their first three bytes, newest first.
  std::vector<std::int64_t> head(1 << 16, -1);
  // Links each indexed position to the previous one with the same key; -1 ends the chain.
  std::vector<std::int64_t> previous(n, -1);
  auto key = [&data](std::size_t at) {
    // Different triples may share a key: 1, 2, 3 and 1, 0, 0x23 both give 0x123. Candidates are
    // therefore compared byte by byte in common(). Callers must make sure that at + 2 is inside
    // the data.
    return (std::size_t{data[at]} << 8 ^ std::size_t{data[at + 1]} << 4 ^ data[at + 2]) & 0xFFFF;
  };
  std::size_t indexed = 0;
  // `end` is excluded, so a position never finds itself at offset 0. Positions skipped inside a
  // match are indexed on the next turn.
  auto index_up_to = [&](std::size_t end) {
    for (; indexed < end && indexed + 2 < n; ++indexed) {
      previous[indexed] = head[key(indexed)];
      head[key(indexed)] = static_cast<std::int64_t>(indexed);
    }
  };
  // The compared stretch may run past `at`, which fits the overlapping copy in HandStream.
  auto common = [&data, n](std::size_t at, std::size_t from) {
    std::size_t length = 0;
    while (at + length < n && data[at + length] == data[from + length]) ++length;
    return length;
  };

  std::size_t at = 1;
  while (at < n) {
    index_up_to(at);
    std::uint32_t best_offset = 0;
    std::size_t best_length = 0;
    if (out.CanRepeat() && out.r0() <= at) {
      // The repeat is the length to beat: a chain candidate must be strictly longer, so ties stay
      // with the repeat, and among candidates with the nearest.
      best_length = common(at, at - out.r0());
      best_offset = out.r0();
    }
    if (at + 2 < n) {
      std::int64_t candidate = head[key(at)];
      for (std::size_t tries = 0; candidate >= 0 && tries < kChain; ++tries) {
        const std::size_t length = common(at, static_cast<std::size_t>(candidate));
        const auto offset = static_cast<std::uint32_t>(at - static_cast<std::size_t>(candidate));
        if (length > best_length && out.CanMatch(offset, static_cast<std::uint32_t>(length))) {
          best_length = length;
          best_offset = offset;
        }
        candidate = previous[static_cast<std::size_t>(candidate)];
      }
    }
    // Catches what the search leaves unusable: nothing found (offset 0), or a repeat of fewer than
    // 2 bytes.
    if (best_length >= 2 && out.CanMatch(best_offset, static_cast<std::uint32_t>(best_length))) {
      out.Match(best_offset, static_cast<std::uint32_t>(best_length));
      at += best_length;
      continue;
    }
    if (data[at] == 0) {
      out.Single(0);
    } else {
      std::uint32_t back = 1;
      while (back <= 15 && back <= at && data[at - back] != data[at]) ++back;
      // Tells a hit from a loop that ran out of reach. At position 1 only back 1 can be tried.
      if (back <= 15 && back <= at) {
        out.Single(back);
      } else {
        out.Literal(data[at]);
      }
    }
    ++at;
  }
  out.End();
  return out;
}

Bytes ChrTiles(std::uint32_t seed, std::size_t tiles) {
  std::mt19937 rng(seed);
  Bytes chr;
  auto earlier = [&]() -> std::size_t { return rng() % (chr.size() / 16); };
  for (std::size_t tile = 0; tile < tiles; ++tile) {
    std::uint8_t rows[16] = {};
    // The first tile is forced blank because kinds 2 to 4 copy an earlier one, and earlier() would
    // divide by zero on empty data.
    const unsigned kind = tile == 0 ? 0 : rng() % 8;
    switch (kind) {
      case 0:  // blank
        break;
      case 1:  // a glyph on the first plane only, as fonts are drawn
        for (int row = 1; row < 7; ++row) rows[row] = static_cast<std::uint8_t>(rng() & 0x7E);
        break;
      case 2:  // the same tile again
      case 3:  // mirrored
      case 4: {  // moved down one row
        const std::size_t from = earlier() * 16;
        for (int i = 0; i < 16; ++i) rows[i] = chr[from + static_cast<std::size_t>(i)];
        if (kind == 3) {
          for (auto& row : rows) {
            std::uint8_t mirrored = 0;
            // Bit 0 moves to bit 7 and so on: 0xC1 becomes 0x83.
            for (int bit = 0; bit < 8; ++bit) mirrored = static_cast<std::uint8_t>(mirrored | ((row >> bit & 1) << (7 - bit)));
            row = mirrored;
          }
        } else if (kind == 4) {
          for (int plane = 0; plane < 2; ++plane) {
            // Works from the bottom row up, so each row is read before it is overwritten; the
            // other direction would spread row 0 over the plane.
            for (int row = 7; row > 0; --row) rows[plane * 8 + row] = rows[plane * 8 + row - 1];
            rows[plane * 8] = 0;
          }
        }
        break;
      }
      case 5:  // dither on both planes
        for (int row = 0; row < 8; ++row) {
          rows[row] = row % 2 ? 0xAA : 0x55;
          // Every row of the second plane holds the low byte of the tile number, so tile 300 gives
          // 0x2C.
          rows[8 + row] = static_cast<std::uint8_t>(tile);
        }
        break;
      case 6:  // solid colour
        // The first plane is always set, the second only in odd tiles, which gives two different
        // solid tiles.
        for (int i = 0; i < 16; ++i) rows[i] = i < 8 || tile % 2 ? 0xFF : 0x00;
        break;
      default:  // noise
        for (auto& row : rows) row = static_cast<std::uint8_t>(rng());
    }
    chr.insert(chr.end(), rows, rows + 16);
  }
  return chr;
}

Bytes ProgramCode(std::uint32_t seed, std::size_t size) {
  std::mt19937 rng(seed);
  // Opcodes with their operand sizes, and the addresses code touches most.
  static constexpr std::uint8_t kOneByte[] = {0x18, 0x38, 0x60, 0x88, 0xC8, 0xCA, 0xE8, 0x48, 0x68, 0xAA};
  static constexpr std::uint8_t kTwoBytes[] = {0xA9, 0xA2, 0xA0, 0x85, 0xA5, 0x69, 0x29, 0xC9, 0xD0, 0xF0, 0x91, 0xB1};
  static constexpr std::uint8_t kThreeBytes[] = {0x8D, 0xAD, 0x20, 0x4C, 0xBD, 0x9D};
  static constexpr std::uint16_t kAddresses[] = {0x2000, 0x2001, 0x2005, 0x2006, 0x2007, 0x4014, 0x4016, 0x0200, 0x0300};
  static constexpr const char* kWords[] = {"PRESS ", "START ", "GAME ", "OVER ", "PLAYER ", "SCORE ", "1UP "};
  // `size` must be at least 7, or the unsigned subtraction wraps. For 16384 bytes the code takes
  // 13102, the fill 3276 and the vectors 6.
  const std::size_t code_end = size - 6 - size / 5;  // the last fifth is fill, then the vectors
  Bytes code;
  std::vector<std::pair<std::size_t, std::size_t>> routines;
  while (code.size() < code_end) {
    const auto kind = static_cast<unsigned>(rng() % 10);
    const std::size_t start = code.size();
    if (kind < 5) {
      const auto instructions = static_cast<unsigned>(8 + rng() % 40);
      for (unsigned i = 0; i < instructions; ++i) {
        switch (rng() % 3) {
          case 0: code.push_back(kOneByte[rng() % std::size(kOneByte)]); break;
          case 1:
            code.push_back(kTwoBytes[rng() % std::size(kTwoBytes)]);
            code.push_back(static_cast<std::uint8_t>(rng() % 32));
            break;
          default: {
            code.push_back(kThreeBytes[rng() % std::size(kThreeBytes)]);
            const std::uint16_t address = kAddresses[rng() % std::size(kAddresses)];
            code.push_back(static_cast<std::uint8_t>(address));
            code.push_back(static_cast<std::uint8_t>(address >> 8));
          }
        }
      }
      code.push_back(0x60);  // RTS
      // Only freshly made routines are recorded, so near-copies are always taken from an original.
      routines.emplace_back(start, code.size() - start);
    } else if (kind < 7 && !routines.empty()) {
      // A near-copy of an earlier routine, one operand changed.
      const auto [from, length] = routines[rng() % routines.size()];
      // Reads by index on each step, since push_back may move the vector that is being copied
      // from.
      for (std::size_t i = 0; i < length; ++i) code.push_back(code[from + i]);
      code[start + rng() % length] ^= 0x01;
    } else if (kind == 7) {
      // A table of pointers into the bank.
      std::uint16_t pointer = static_cast<std::uint16_t>(0x8000 + rng() % 0x4000);
      for (std::size_t i = 0, entries = 8 + rng() % 24; i < entries; ++i) {
        code.push_back(static_cast<std::uint8_t>(pointer));
        code.push_back(static_cast<std::uint8_t>(pointer >> 8));
        // Steps of 3 to 42 keep the pointers rising, so neighbouring entries often share their
        // high byte.
        pointer = static_cast<std::uint16_t>(pointer + 3 + rng() % 40);
      }
    } else if (kind == 8) {
      for (std::size_t i = 0, words = 2 + rng() % 6; i < words; ++i) {
        const std::string_view word = kWords[rng() % std::size(kWords)];
        code.insert(code.end(), word.begin(), word.end());
      }
      code.push_back(0);
    } else {
      // Kinds 5 and 6 also end up here while no routine is recorded yet.
      code.insert(code.end(), 4 + rng() % 60, 0x00);
    }
  }
  // The last piece may run past code_end; cutting it here keeps the total at exactly `size`.
  code.resize(code_end);
  code.resize(size - 6, 0xFF);
  static constexpr std::uint16_t kVectors[] = {0x8040, 0x8000, 0x8080};  // NMI, RESET, IRQ
  for (const std::uint16_t vector : kVectors) {
    code.push_back(static_cast<std::uint8_t>(vector));
    code.push_back(static_cast<std::uint8_t>(vector >> 8));
  }
  return code;
}

namespace {

constexpr std::size_t kPrgBank = 16384;
constexpr std::size_t kChrUnit = 8192;

// `prg` and `chr` must be whole multiples of their units, since the header holds only the counts.
// Only the low four bits of `mapper` survive the shift; the header's remaining bytes are zero.
NamedRom MakeRom(std::string name, std::uint8_t mapper, const Bytes& prg, const Bytes& chr) {
  NamedRom rom{std::move(name), {'N', 'E', 'S', 0x1A}};
  rom.image.push_back(static_cast<std::uint8_t>(prg.size() / kPrgBank));
  rom.image.push_back(static_cast<std::uint8_t>(chr.size() / kChrUnit));
  rom.image.push_back(static_cast<std::uint8_t>(mapper << 4));
  rom.image.resize(16, 0);
  rom.image.insert(rom.image.end(), prg.begin(), prg.end());
  rom.image.insert(rom.image.end(), chr.begin(), chr.end());
  return rom;
}

Bytes Banks(std::uint32_t seed, std::size_t count) {
  Bytes prg;
  for (std::size_t bank = 0; bank < count; ++bank) {
    // Each bank has its own seed and its own vectors, so Banks(5, 16) uses seeds 5 to 20.
    const Bytes code = ProgramCode(seed + static_cast<std::uint32_t>(bank), kPrgBank);
    prg.insert(prg.end(), code.begin(), code.end());
  }
  return prg;
}

}  // namespace

std::vector<NamedRom> GeneratedRoms() {
  Bytes fill(kPrgBank, 0xFF);
  std::copy_n(ProgramCode(9, 64).begin(), 64, fill.begin());
  // Only the high bytes of the reset and IRQ vectors are set; the low ones stay 0xFF, so both
  // point to 0x80FF.
  fill[kPrgBank - 3] = 0x80;  // the reset vector
  fill[kPrgBank - 1] = 0x80;
  return {
      MakeRom("nrom.nes", 0, Banks(1, 2), ChrTiles(2, kChrUnit / 16)),
      MakeRom("chr-capped.nes", 3, Banks(3, 1), ChrTiles(4, 16 * kChrUnit / 16)),
      MakeRom("banked.nes", 2, Banks(5, 16), {}),
      MakeRom("fill.nes", 0, fill, Bytes(kChrUnit, 0)),
  };
}

std::vector<NamedStream> HandVectors() {
  std::vector<NamedStream> vectors;
  vectors.push_back({"one byte", HandStream(0x42).End()});
  vectors.push_back({"two bytes", HandStream(0x42).Literal(0x17).End()});
  vectors.push_back({"16 KB of zeros", HandStream(0).Match(1, 16383).End()});

  std::mt19937 rng(4);
  const Bytes noise = RandomBytes(rng, 40000);
  // `count` includes the first byte. Each call returns a stream of its own, which the caller can
  // extend.
  auto literals = [&noise](std::size_t count) {
    HandStream stream(noise[0]);
    for (std::size_t i = 1; i < count; ++i) stream.Literal(noise[i]);
    return stream;
  };
  vectors.push_back({"4 KB of noise", literals(4096).End()});

  // After noise long enough for every offset class: each item once, the
  // offsets on both sides of where the length bias changes, and matches after
  // matches (whose offset's high part is sent 2 lower) and after literals.
  HandStream every = literals(33000);
  every.Single(0).Single(3).Match(5, 2).Literal(9).Match(5, 3);  // zero, single, short, repeat
  // Each length is the shortest its class can send as a normal match, so every length code here is
  // 2.
  every.Match(127, 4).Match(128, 2).Match(1279, 2).Match(1280, 3).Match(31999, 3).Match(32000, 4);
  every.Literal(1).Match(32000, 40).Match(70, 3).Single(15).Match(70, 9).End();
  vectors.push_back({"every item, offset class edges", every});

  // A far match, then the same offset again as a repeat after a literal, as
  // repeating records at a fixed distance give.
  HandStream far = literals(40000);
  // The 2-byte match is possible only as a repeat; a normal match at this offset needs 4 bytes.
  far.Match(35000, 300).Literal(0x55).Match(35000, 2).Literal(0xAA).Match(35000, 1000).End();
  vectors.push_back({"far repeat", far});

  vectors.push_back({"CHR tiles, greedy items", HandEncode(ChrTiles(11, 512))});
  vectors.push_back({"program code, greedy items", HandEncode(ProgramCode(12, 16384))});
  // Index 3 is fill.nes, so this depends on the order of the list in GeneratedRoms().
  vectors.push_back({"fill, greedy items", HandEncode(GeneratedRoms()[3].image)});
  return vectors;
}

// `dir` must already exist, since opening a file creates no folder. Files of the same name are
// replaced, and a failure throws with the earlier ROMs left in place.
void WriteRoms(const std::vector<NamedRom>& roms, const std::filesystem::path& dir) {
  for (const NamedRom& rom : roms) {
    std::ofstream out(dir / rom.name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(rom.image.data()), static_cast<std::streamsize>(rom.image.size()));
    if (!out) throw std::runtime_error("cannot write " + (dir / rom.name).string());
  }
}

}  // namespace apack::test
