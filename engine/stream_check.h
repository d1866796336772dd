// Depacking one stream of a packed ROM within the bounds its header sets,
// shared by the unpack, the verification and the test of packed ROMs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "engine/inspect.h"

namespace quillfold {

struct StreamCheck {
  RomFault fault = RomFault::kNone;  // kNone, or one of the kStream* faults and kTrailingBytes
  std::size_t depacked = 0;          // bytes it gave, when it ended cleanly

  // Why stream `what` ("PRG", "bank 3") is refused, when it had to give
  // `size` bytes (`from` says where that size comes from: "its header gives").
  std::string Reason(const std::string& what, std::size_t size, const std::string& from) const;
};

// Depacks `stream` into no more than `size` bytes, into `out` when it is not
// null. It must give exactly `size` bytes and end exactly where the stream does.
StreamCheck DepackWithin(std::span<const std::uint8_t> stream, std::size_t size, std::vector<std::uint8_t>* out);

}  // namespace quillfold
