// A front end that reaches for one of the engine's own headers: it must not
// be found on a front end's include path.
#include "engine/packer.h"
#include "engine/batch.h"

int main() { return 0; }
