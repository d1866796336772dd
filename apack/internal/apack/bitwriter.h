// Writes the interleaved tag-bit / data-byte stream into a buffer of fixed
// capacity. Writes past the capacity are dropped and only counted, so the
// caller checks for overflow once, at the end (Finish).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "apack/apack.h"
#include "apack/format.h"

namespace apack {

class BitWriter {
 public:
  explicit BitWriter(std::size_t capacity) : out_(capacity) {}

  void PutByte(std::uint8_t byte) {
    if (size_ < out_.size()) out_[size_] = byte;
    ++size_;
  }

  // A tag byte is reserved where its first bit is written, then filled in.
  void PutBit(std::uint32_t bit) {
    if (tag_bits_left_ == 0) {
      tag_at_ = size_;
      PutByte(0);
      tag_bits_left_ = 8;
    }
    --tag_bits_left_;
    if (bit != 0 && tag_at_ < out_.size()) {
      out_[tag_at_] = static_cast<std::uint8_t>(out_[tag_at_] | 1u << tag_bits_left_);
    }
  }

  void PutBits(std::uint32_t value, int count) {
    for (int i = count - 1; i >= 0; --i) PutBit(value >> i & 1u);
  }

  void PutPrefix(format::Prefix prefix) { PutBits(prefix.bits, prefix.count); }

  // `value` >= format::kGammaMin: the bits after the leading 1, each followed by "more follows".
  void PutGamma(std::uint32_t value) {
    int top = 31;
    while ((value >> top & 1u) == 0) --top;
    for (int i = top - 1; i >= 0; --i) {
      PutBit(value >> i & 1u);
      PutBit(i > 0 ? 1u : 0u);
    }
  }

  // The stream, or nullopt when it did not fit the capacity.
  std::optional<Bytes> Finish() && {
    if (size_ > out_.size()) return std::nullopt;
    out_.resize(size_);
    return std::move(out_);
  }

 private:
  Bytes out_;
  std::size_t size_ = 0;
  std::size_t tag_at_ = 0;
  int tag_bits_left_ = 0;
};

}  // namespace apack
