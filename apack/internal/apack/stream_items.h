// The items a stream is made of, as a depacker reads them (internal to
// apack_lib): for the tests and tools that look inside streams, ours or
// another compressor's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "apack/items.h"

namespace apack {

struct StreamItem {
  std::size_t pos = 0;     // where its bytes start in the depacked data
  Item item;               // a single byte's offset is its 4-bit back (0: a zero byte)
  std::uint32_t bits = 0;  // what it takes in the stream, its tag bits included
};

// The items of `stream` up to its end marker, the leading literal left out.
// They are not checked: depack the stream first (one that ends early throws
// std::out_of_range).
std::vector<StreamItem> ReadStreamItems(std::span<const std::uint8_t> stream);

}  // namespace apack
