// apack ending with quillfold on Windows: the runner puts every compressor
// into a job object that ends with the program that started it, so nothing
// is needed here.
#include "apack/parent.h"

namespace apack::tool {

bool EndWithTheParent() { return true; }

}  // namespace apack::tool
