// Memory for the parse's largest table (internal to apack_lib). Where the
// system offers it, the memory comes in huge pages: a short run then spends
// far less time in page faults than in 4 KiB pages.
#pragma once

#include <algorithm>
#include <cstddef>
#include <type_traits>

namespace apack {

// At least `bytes` bytes, suitably aligned for any type; throws std::bad_alloc.
void* AllocateLarge(std::size_t bytes);
void FreeLarge(void* memory);

template <typename T>
class LargeBuffer {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);

 public:
  LargeBuffer() = default;
  LargeBuffer(const LargeBuffer&) = delete;
  LargeBuffer& operator=(const LargeBuffer&) = delete;
  ~LargeBuffer() { FreeLarge(data_); }

  // Makes the buffer `count` items long, every one equal to `value`.
  void Assign(std::size_t count, const T& value) {
    if (count > capacity_) {
      FreeLarge(data_);
      data_ = nullptr;
      data_ = static_cast<T*>(AllocateLarge(count * sizeof(T)));
      capacity_ = count;
    }
    std::fill_n(data_, count, value);
  }

  T& operator[](std::size_t index) { return data_[index]; }

 private:
  T* data_ = nullptr;
  std::size_t capacity_ = 0;
};

}  // namespace apack
