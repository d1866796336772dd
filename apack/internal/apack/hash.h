// The hash of apack's tables (internal to apack_lib): multiplicative hashing,
// the top bits of a product with an odd constant. Keys that differ only in
// their low bits (nearby positions, small offsets) still spread over the
// whole table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <utility>

namespace apack {

// 2^32 over the golden ratio, then more odd constants of well-mixed bits:
// one per key.
inline constexpr std::uint32_t kHashFactors[] = {0x9E3779B1u, 0x85EBCA6Bu, 0xC2B2AE35u, 0x27D4EB2Fu};

// The top `bits` bits (1 to 32) of the hash of one to four keys: each key in
// turn is combined by exclusive or into the hash so far, and that is
// multiplied by the next factor.
template <typename... Keys>
constexpr std::uint32_t HashKeys(int bits, Keys... keys) {
  static_assert(sizeof...(keys) >= 1 && sizeof...(keys) <= std::size(kHashFactors));
  return [&]<std::size_t... kFactor>(std::index_sequence<kFactor...>) {
    std::uint32_t hash = 0;
    ((hash = (hash ^ static_cast<std::uint32_t>(keys)) * kHashFactors[kFactor]), ...);
    return hash >> (32 - bits);
  }(std::index_sequence_for<Keys...>{});
}

}  // namespace apack
