// Memory for the parse's largest table (internal to apack_lib). Where the
// system offers it, the memory comes in huge pages: a short run then spends
// far less time in page faults than in 4 KiB pages.
#pragma once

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

  // Makes room for `count` items. Their values are whatever was there: the
  // caller writes each one before reading it.
  void Reserve(std::size_t count) {
    if (count > capacity_) {
      FreeLarge(data_);
      data_ = nullptr;
      data_ = static_cast<T*>(AllocateLarge(count * sizeof(T)));
      capacity_ = count;
    }
  }

  T& operator[](std::size_t index) { return data_[index]; }

 private:
  T* data_ = nullptr;
  std::size_t capacity_ = 0;
};

}  // namespace apack
