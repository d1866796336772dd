#include "cli/cli.h"
#include "cli/terminal.h"

int main(int argc, char** argv) {
  quillfold::cli::UseUtf8Console();
  return quillfold::cli::Main(argc, argv);
}
