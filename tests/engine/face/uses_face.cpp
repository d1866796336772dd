// A front end's view of the engine: its face is all there is to include.
#include "cli/run.h"
#include "engine/outcome.h"
#include "engine/packer.h"

int main() {
  quillfold::Packer packer({.jobs = 1});
  return packer.running() ? 1 : 0;
}
