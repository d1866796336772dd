// Compiled with apack_lib's public include path alone (see CMakeLists.txt):
// what a user of the library writes.
#include "apack/apack.h"

int main() {
  const apack::Bytes data{1, 2, 3};
  return apack::Decompress(apack::Compress(data)).data == data ? 0 : 1;
}
