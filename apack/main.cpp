// apack: packs a file into an aPLib stream, or depacks one (apack --help).
#include "apack/parent.h"
#include "apack/tool.h"

int main(int argc, char** argv) {
  if (!apack::tool::EndWithTheParent()) return apack::tool::kExitFailed;
  apack::tool::Options options;
  if (const auto done = apack::tool::ParseArguments(argc, argv, options)) return *done;
  return apack::tool::Run(options);
}
