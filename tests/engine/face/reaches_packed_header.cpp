// A front end that reaches past the inspection's face (engine/inspect.h) for
// the header reader behind it: it must not be found on a front end's include
// path.
#include "engine/inspect.h"
#include "engine/packed_header.h"

int main() { return 0; }
