#include "cli/cli.h"

#ifdef _WIN32
#include <windows.h>
#endif

int main(int argc, char** argv) {
#ifdef _WIN32
  // The log holds UTF-8 file names; let the console show them as such.
  SetConsoleOutputCP(CP_UTF8);
#endif
  return quillfold::cli::Main(argc, argv);
}
