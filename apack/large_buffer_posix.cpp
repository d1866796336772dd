// Large buffers on Linux: whole huge pages where the kernel gives them.
#include <sys/mman.h>

#include <cstdlib>
#include <new>

#include "apack/large_buffer.h"

namespace apack {

void* AllocateLarge(std::size_t bytes) {
  // Whole 2 MiB pages, aligned to them, and a request that they be huge
  // pages (a hint: without it, or if refused, they are ordinary pages).
  // From a quarter MiB on: the one fault of a huge page costs less than the
  // 64 faults of the 4 KiB pages it stands for, and a short run's time goes
  // largely into first-touch faults (bench/apack times the runs).
  constexpr std::size_t kHugePage = std::size_t{2} << 20;
  if (bytes >= kHugePage / 8) {
    const std::size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
    if (void* memory = std::aligned_alloc(kHugePage, rounded)) {
      madvise(memory, rounded, MADV_HUGEPAGE);
      return memory;
    }
  }
  if (void* memory = std::malloc(bytes == 0 ? 1 : bytes)) return memory;
  throw std::bad_alloc();
}

void FreeLarge(void* memory) { std::free(memory); }

}  // namespace apack
