// Memory for the parse's largest table (internal to apack_lib). Where the
// system offers it, the memory comes in huge pages: a short run then spends
// far less time in page faults than in 4 KiB pages.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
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

// Tables carved one after another out of one LargeBuffer, so that together
// they take a few huge pages where the system gives them, rather than a
// first-touch fault per 4 KiB page of each.
class TableArena {
 public:
  // The bytes a table of `count` items takes in the arena.
  template <typename T>
  static constexpr std::size_t Bytes(std::size_t count) {
    static_assert(alignof(T) <= kAlignment);
    return (count * sizeof(T) + kAlignment - 1) / kAlignment * kAlignment;
  }
  // Room for tables of `bytes` in all (the sum of their Bytes); the tables
  // taken before are gone.
  void Reset(std::size_t bytes) {
    buffer_.Reserve(bytes == 0 ? 1 : bytes);
    used_ = 0;
  }
  // The next `count` items, each a copy of `value`.
  template <typename T>
  std::span<T> Take(std::size_t count, const T& value) {
    static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);
    T* const table = reinterpret_cast<T*>(&buffer_[used_]);
    std::uninitialized_fill_n(table, count, value);
    used_ += Bytes<T>(count);
    return {table, count};
  }

 private:
  static constexpr std::size_t kAlignment = 16;
  LargeBuffer<unsigned char> buffer_;
  std::size_t used_ = 0;
};

}  // namespace apack
