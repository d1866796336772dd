// The depacker. Every read of the stream and every write of the output goes
// through Fits(), so a hostile stream can neither run past its buffer nor make
// the output grow beyond the caller's limit.
#include <algorithm>
#include <cstring>

#include "apack/apack.h"
#include "apack/format.h"

namespace apack {
namespace {

// True when `count` items starting at `pos` lie within `size`. The one bounds
// check; 64-bit so that offsets read from the stream are never cut short.
constexpr bool Fits(std::uint64_t pos, std::uint64_t count, std::uint64_t size) {
  return pos <= size && count <= size - pos;
}

std::uint32_t GetLe32(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint32_t>(bytes[at]) | static_cast<std::uint32_t>(bytes[at + 1]) << 8 |
         static_cast<std::uint32_t>(bytes[at + 2]) << 16 |
         static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

class Depacker {
 public:
  Depacker(std::span<const std::uint8_t> stream, std::size_t max_size, Bytes& out)
      : in_(stream.data()), in_size_(stream.size()), max_size_(max_size), out_(out) {
    // A first guess at the output size saves most of the regrowing.
    out_.resize(std::min(max_size_, std::max<std::size_t>(4096, stream.size() * 2)));
    out_data_ = out_.data();
    out_capacity_ = out_.size();
  }

  Status Run();
  std::size_t consumed() const { return in_pos_; }
  std::size_t produced() const { return out_size_; }

 private:
  bool ReadByte(std::uint8_t& byte) {
    if (!Fits(in_pos_, 1, in_size_)) return false;
    byte = in_[in_pos_++];
    return true;
  }
  bool ReadBit(std::uint32_t& bit) {
    if (tag_bits_left_ == 0) {
      if (!ReadByte(tag_)) return false;
      tag_bits_left_ = 8;
    }
    --tag_bits_left_;
    bit = (static_cast<std::uint32_t>(tag_) >> tag_bits_left_) & 1u;
    return true;
  }
  // The next bit of an item's prefix, appended to `prefix`.
  bool ReadPrefixBit(std::uint32_t& prefix) {
    std::uint32_t bit = 0;
    if (!ReadBit(bit)) return false;
    prefix = prefix << 1 | bit;
    return true;
  }
  inline Status ReadGamma(std::uint32_t& value);
  Status ReadBits(int count, std::uint32_t& value);
  // Makes room for `count` more output bytes; kTooLarge past the limit.
  Status Reserve(std::size_t count);
  inline Status PutByte(std::uint8_t byte);
  inline Status CopyMatch(std::uint64_t offset, std::uint32_t length);

  // Plain pointers and sizes: the compiler can keep them in registers.
  const std::uint8_t* in_;
  std::size_t in_size_;
  std::size_t in_pos_ = 0;
  std::uint8_t tag_ = 0;
  int tag_bits_left_ = 0;
  const std::size_t max_size_;
  Bytes& out_;               // sized ahead; out_size_ bytes of it are output
  std::uint8_t* out_data_ = nullptr;  // out_.data()
  std::size_t out_capacity_ = 0;      // out_.size()
  std::size_t out_size_ = 0;
};

Status Depacker::ReadGamma(std::uint32_t& value) {
  std::uint64_t v = 1;  // the leading 1 is not sent
  std::uint32_t more = 1;
  while (more) {
    std::uint32_t bit = 0;
    if (!ReadBit(bit) || !ReadBit(more)) return Status::kTruncated;
    v = 2 * v + bit;
    // Nothing this depacker could produce needs a number of more than 32 bits.
    if (v > format::kGammaMax) return Status::kCorrupt;
  }
  value = static_cast<std::uint32_t>(v);
  return Status::kOk;
}

Status Depacker::ReadBits(int count, std::uint32_t& value) {
  value = 0;
  for (int i = 0; i < count; ++i) {
    std::uint32_t bit = 0;
    if (!ReadBit(bit)) return Status::kTruncated;
    value = value << 1 | bit;
  }
  return Status::kOk;
}

Status Depacker::Reserve(std::size_t count) {
  if (Fits(out_size_, count, out_capacity_)) return Status::kOk;  // out_ never exceeds max_size_
  if (!Fits(out_size_, count, max_size_)) return Status::kTooLarge;
  const std::size_t needed = out_size_ + count;
  const std::size_t grown = std::max<std::size_t>(out_.size() * 2, 4096);
  out_.resize(std::min(std::max(needed, grown), max_size_));
  out_data_ = out_.data();
  out_capacity_ = out_.size();
  return Status::kOk;
}

Status Depacker::PutByte(std::uint8_t byte) {
  if (!Fits(out_size_, 1, out_capacity_)) {
    if (const Status s = Reserve(1); s != Status::kOk) return s;
  }
  out_data_[out_size_++] = byte;
  return Status::kOk;
}

Status Depacker::CopyMatch(std::uint64_t offset, std::uint32_t length) {
  if (offset == 0 || !Fits(0, offset, out_size_)) return Status::kCorrupt;
  if (const Status s = Reserve(length); s != Status::kOk) return s;
  std::uint8_t* const dst = out_data_ + out_size_;
  const std::uint8_t* const src = dst - offset;
  if (offset >= length) {
    std::memcpy(dst, src, length);
  } else {
    // The source overlaps what is being written: byte by byte, in order.
    for (std::uint32_t i = 0; i < length; ++i) dst[i] = src[i];
  }
  out_size_ += length;
  return Status::kOk;
}

Status Depacker::Run() {
  std::uint8_t byte = 0;
  if (!ReadByte(byte)) return Status::kTruncated;
  if (const Status s = PutByte(byte); s != Status::kOk) return s;

  bool last_was_match = false;
  bool have_offset = false;
  std::uint32_t last_offset = 0;  // R0
  for (;;) {
    // The item's prefix, read a bit at a time until it names one.
    std::uint32_t prefix = 0;
    if (!ReadPrefixBit(prefix)) return Status::kTruncated;
    if (prefix == format::kLiteralPrefix.bits) {
      if (!ReadByte(byte)) return Status::kTruncated;
      if (const Status s = PutByte(byte); s != Status::kOk) return s;
      last_was_match = false;
      continue;
    }
    if (!ReadPrefixBit(prefix)) return Status::kTruncated;
    if (prefix == format::kMatchPrefix.bits) {  // normal or repeat match
      std::uint32_t high = 0;
      if (const Status s = ReadGamma(high); s != Status::kOk) return s;
      std::uint32_t length = 0;
      if (!last_was_match && high == format::kRepeatMarker) {
        if (!have_offset) return Status::kCorrupt;
        if (const Status s = ReadGamma(length); s != Status::kOk) return s;
        if (const Status s = CopyMatch(last_offset, length); s != Status::kOk) return s;
      } else {
        const std::uint64_t hi = high - format::OffsetHighBias(last_was_match);
        if (!ReadByte(byte)) return Status::kTruncated;
        const std::uint64_t offset = hi << 8 | byte;
        if (const Status s = ReadGamma(length); s != Status::kOk) return s;
        if (offset == 0 || !Fits(0, offset, out_size_)) return Status::kCorrupt;
        const auto off32 = static_cast<std::uint32_t>(offset);
        const std::uint64_t full_length =
            std::uint64_t{length} + format::NormalLengthBias(off32);
        if (full_length > format::kGammaMax) return Status::kCorrupt;
        if (const Status s = CopyMatch(offset, static_cast<std::uint32_t>(full_length));
            s != Status::kOk) {
          return s;
        }
        last_offset = off32;
        have_offset = true;
      }
      last_was_match = true;
      continue;
    }
    if (!ReadPrefixBit(prefix)) return Status::kTruncated;
    if (prefix == format::kShortPrefix.bits) {  // short match, or the end marker
      if (!ReadByte(byte)) return Status::kTruncated;
      const std::uint32_t offset = byte >> 1u;
      if (offset == 0) return Status::kOk;  // the end marker
      const std::uint32_t length = format::kShortMinLength + (byte & 1u);
      if (const Status s = CopyMatch(offset, length); s != Status::kOk) return s;
      last_offset = offset;
      have_offset = true;
      last_was_match = true;
      continue;
    }
    std::uint32_t back = 0;  // format::kSinglePrefix: a single byte
    if (const Status s = ReadBits(format::kSingleOffsetBits, back); s != Status::kOk) return s;
    if (back == 0) {
      if (const Status s = PutByte(0); s != Status::kOk) return s;
    } else {
      if (!Fits(0, back, out_size_)) return Status::kCorrupt;
      if (const Status s = PutByte(out_data_[out_size_ - back]); s != Status::kOk) return s;
    }
    last_was_match = false;
  }
}

DecodeResult DecompressBare(std::span<const std::uint8_t> stream, std::size_t max_size) {
  DecodeResult result;
  Depacker depacker(stream, max_size, result.data);
  result.status = depacker.Run();
  result.data.resize(depacker.produced());
  result.consumed = depacker.consumed();
  return result;
}

// The header is taken as one only when tag, header size and stream CRC all match.
bool HasHeader(std::span<const std::uint8_t> file) {
  if (file.size() < format::kHeaderSize) return false;
  if (!std::equal(std::begin(format::kHeaderTag), std::end(format::kHeaderTag),
                  file.begin() + format::kHeaderTagAt)) {
    return false;
  }
  if (GetLe32(file, format::kHeaderSizeAt) != format::kHeaderSize) return false;
  const std::uint32_t stream_size = GetLe32(file, format::kStreamSizeAt);
  if (!Fits(format::kHeaderSize, stream_size, file.size())) return false;
  return Crc32(file.subspan(format::kHeaderSize, stream_size)) ==
         GetLe32(file, format::kStreamCrcAt);
}

}  // namespace

DecodeResult Decompress(std::span<const std::uint8_t> stream, std::size_t max_size) {
  if (!HasHeader(stream)) return DecompressBare(stream, max_size);

  const std::uint32_t stream_size = GetLe32(stream, format::kStreamSizeAt);
  const std::uint32_t original_size = GetLe32(stream, format::kOriginalSizeAt);
  DecodeResult result;
  result.consumed = format::kHeaderSize;
  if (original_size > max_size) {
    result.status = Status::kTooLarge;
    return result;
  }
  result = DecompressBare(stream.subspan(format::kHeaderSize, stream_size), max_size);
  result.consumed += format::kHeaderSize;
  // A headered stream must fill its stated size exactly and give back the stated data.
  if (result.status == Status::kOk &&
      (result.consumed != format::kHeaderSize + stream_size ||
       result.data.size() != original_size ||
       Crc32(result.data) != GetLe32(stream, format::kOriginalCrcAt))) {
    result.status = Status::kCorrupt;
  }
  return result;
}

}  // namespace apack
