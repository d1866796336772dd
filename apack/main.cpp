// apack: packs a file into an aPLib stream, or depacks one (apack --help).
#include "apack/tool.h"

int main(int argc, char** argv) {
  apack::tool::Options options;
  if (const auto done = apack::tool::ParseArguments(argc, argv, options)) return *done;
  return apack::tool::Run(options);
}
