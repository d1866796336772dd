#include "cli/cli.h"

int main(int argc, char** argv) { return quillfold::cli::Main(argc, argv); }
