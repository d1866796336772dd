// Compiled with apack_lib's public include path alone (see CMakeLists.txt),
// this must fail: the library's own headers are not for its users.
#include "apack/items.h"

int main() { return apack::kLiteralBits == 9 ? 0 : 1; }
