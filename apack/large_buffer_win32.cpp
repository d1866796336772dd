// Large buffers on Windows: ordinary memory (huge pages there need a
// privilege that users do not have).
#include <cstdlib>
#include <new>

#include "apack/large_buffer.h"

namespace apack {

void* AllocateLarge(std::size_t bytes) {
  if (void* memory = std::malloc(bytes == 0 ? 1 : bytes)) return memory;
  throw std::bad_alloc();
}

void FreeLarge(void* memory) { std::free(memory); }

}  // namespace apack
