#include <string>
#include <vector>

#include "cli/cli.h"
#include "cli/terminal.h"

int main(int argc, char** argv) {
  quillfold::cli::UseUtf8Console();
  std::vector<std::string> words = quillfold::cli::ProgramArguments(argc, argv);
  std::vector<char*> args;
  for (std::string& word : words) args.push_back(word.data());
  args.push_back(nullptr);
  return quillfold::cli::Main(static_cast<int>(words.size()), args.data());
}
