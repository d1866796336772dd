// A front end's view of the engine: its face is all there is to include.
#include "cli/modes.h"
#include "cli/run.h"
#include "engine/inspect.h"
#include "engine/outcome.h"
#include "engine/packer.h"

int main() {
  quillfold::Packer packer({.jobs = 1});
  const quillfold::InspectTally tally = quillfold::InspectPackedRoms(
      {}, {.decode = false}, {.on_rom = [](const quillfold::RomReport& report) { (void)quillfold::FaultCode(report.fault); }});
  return packer.running() || tally.total != 0 ? 1 : 0;
}
