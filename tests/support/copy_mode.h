// What the test compressor writes in its default mode: a quick, valid stream
// of the block in the compressed format (greedy, literals and plain matches
// only), so that packs of the test compressor's streams verify, the ROM
// fixtures shrink as real ones do, and a stream never equals its block.
// Header-only: the test compressors of both platforms, the tests and the
// engine fuzz targets all use this one header, so the mode and its inverse
// cannot drift apart.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "apack/apack.h"

namespace quillfold::testing {

namespace copy_mode {

// Bits go into tag bytes, most significant first; a tag byte takes its place
// in the output when its first bit is written.
class BitOut {
 public:
  void Bit(bool bit) {
    if (left_ == 0) {
      tag_at_ = out_.size();
      out_.push_back(0);
      left_ = 8;
    }
    --left_;
    if (bit) out_[tag_at_] = static_cast<std::uint8_t>(out_[tag_at_] | (1u << left_));
  }
  void Byte(std::uint8_t value) { out_.push_back(value); }
  // A gamma number (2 or more): the bits under the leading 1, each followed
  // by 1 when another follows, 0 after the last.
  void Gamma(std::uint32_t value) {
    int top = 31;
    while ((value >> top) == 0) --top;
    for (int bit = top - 1; bit >= 0; --bit) {
      Bit(((value >> bit) & 1u) != 0);
      Bit(bit > 0);
    }
  }
  std::vector<std::uint8_t> Take() { return std::move(out_); }

 private:
  std::vector<std::uint8_t> out_;
  std::size_t tag_at_ = 0;
  int left_ = 0;
};

inline std::vector<std::uint8_t> Encode(const std::vector<std::uint8_t>& raw, bool matches) {
  if (raw.empty()) return {};
  constexpr std::size_t kMinMatch = 4;  // long enough for a plain match at every offset
  constexpr int kHashBits = 16;
  std::vector<std::int64_t> last(std::size_t{1} << kHashBits, -1);
  const auto hash = [&](std::size_t at) {
    const std::uint32_t key = std::uint32_t{raw[at]} | (std::uint32_t{raw[at + 1]} << 8) | (std::uint32_t{raw[at + 2]} << 16);
    return static_cast<std::size_t>((key * 2654435761u) >> (32 - kHashBits));
  };
  BitOut out;
  out.Byte(raw[0]);
  bool after_match = false;
  std::size_t at = 1;
  while (at < raw.size()) {
    std::size_t length = 0;
    std::size_t offset = 0;
    if (matches && at + 3 <= raw.size()) {
      const std::size_t slot = hash(at);
      if (last[slot] >= 0) {
        offset = at - static_cast<std::size_t>(last[slot]);
        while (at + length < raw.size() && raw[at + length] == raw[at + length - offset]) ++length;
      }
      last[slot] = static_cast<std::int64_t>(at);
    }
    if (length < kMinMatch) {
      out.Bit(false);
      out.Byte(raw[at]);
      after_match = false;
      ++at;
      continue;
    }
    out.Bit(true);
    out.Bit(false);
    out.Gamma(static_cast<std::uint32_t>((offset >> 8) + (after_match ? 2 : 3)));
    out.Byte(static_cast<std::uint8_t>(offset & 0xFF));
    const std::size_t bonus = std::size_t{offset >= 32000} + std::size_t{offset >= 1280} + 2 * std::size_t{offset < 128};
    out.Gamma(static_cast<std::uint32_t>(length - bonus));
    for (std::size_t i = at + 1; i < at + length && i + 3 <= raw.size(); ++i) {
      last[hash(i)] = static_cast<std::int64_t>(i);
    }
    at += length;
    after_match = true;
  }
  // The end: a short match of offset 0.
  out.Bit(true);
  out.Bit(true);
  out.Bit(false);
  out.Byte(0);
  return out.Take();
}

template <typename Byte>
std::vector<Byte> Convert(const std::vector<std::uint8_t>& from) {
  return std::vector<Byte>(from.begin(), from.end());
}

}  // namespace copy_mode

// The copy mode's stream of `raw`; empty for an empty block, which has none.
template <typename Byte>
std::vector<Byte> CopyModeStreamOf(const std::vector<Byte>& raw) {
  const std::vector<std::uint8_t> bytes(raw.begin(), raw.end());
  return copy_mode::Convert<Byte>(copy_mode::Encode(bytes, true));
}

// A valid stream of `raw` made of literals only: always larger than `raw`.
template <typename Byte>
std::vector<Byte> LiteralStreamOf(const std::vector<Byte>& raw) {
  const std::vector<std::uint8_t> bytes(raw.begin(), raw.end());
  return copy_mode::Convert<Byte>(copy_mode::Encode(bytes, false));
}

// The block behind a copy-mode stream (or any other whole stream); nullopt
// when `stream` does not depack cleanly to its very end. Users link apack_lib.
template <typename Byte>
std::optional<std::vector<Byte>> UndoCopyModeStreamOf(const std::vector<Byte>& stream) {
  const std::vector<std::uint8_t> bytes(stream.begin(), stream.end());
  apack::DecodeResult result = apack::Decompress(bytes);
  if (result.status != apack::Status::kOk || result.consumed != bytes.size()) return std::nullopt;
  return copy_mode::Convert<Byte>(result.data);
}

}  // namespace quillfold::testing
