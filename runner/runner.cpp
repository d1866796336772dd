// The portable half of the runner: names, command lines, the private work
// directory's lifetime and the search for apack. Platform calls go through
// platform.h.
#include "runner/runner.h"

#include <filesystem>
#include <system_error>

#include "fileio/fileio.h"
#include "runner/platform.h"

namespace quillfold::runner {
namespace {

std::string Join(const std::string& dir, const std::string& name) {
  return dir + platform::PathSeparator() + name;
}

}  // namespace

std::string sTempDirectory() { return platform::TempDirectory(); }

std::string ProgramDirectory() { return platform::ExecutableDir(); }

WorkFiles WorkFilesIn(const std::string& dir) {
  return WorkFiles{
      .prg_source = Join(dir, "__nes_file__.prg"),
      .chr_source = Join(dir, "__nes_file__.chr"),
      .prg_packed = Join(dir, "__nes_file_prg__.ap"),
      .chr_packed = Join(dir, "__nes_file_chr__.ap"),
  };
}

std::string ApackCommandLine(const std::string& source, const std::string& packed) {
  return "apack \"" + source + "\" \"" + packed + "\"";
}

std::optional<std::vector<std::string>> SplitCommandLine(const std::string& command_line) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  bool quoted = false;
  for (const char c : command_line) {
    if (c == '"') {
      quoted = !quoted;
      in_word = true;
    } else if (c == ' ' && !quoted) {
      if (in_word) words.push_back(std::move(word));
      word.clear();
      in_word = false;
    } else {
      word += c;
      in_word = true;
    }
  }
  if (quoted) return std::nullopt;
  if (in_word) words.push_back(std::move(word));
  return words;
}

std::string FindApack() {
  const std::string kName = std::string("apack") + QUILLFOLD_EXE_SUFFIX;
  const std::string exe_dir = platform::ExecutableDir();
  if (!exe_dir.empty()) {
    const std::string beside = Join(exe_dir, kName);
    if (platform::IsExecutable(beside)) return beside;
    const std::string libexec = exe_dir + platform::PathSeparator() + ".." +
                                platform::PathSeparator() + "libexec" +
                                platform::PathSeparator() + "quillfold" +
                                platform::PathSeparator() + kName;
    if (platform::IsExecutable(libexec)) return libexec;
  }
  return platform::FindOnPath(kName);
}

Runner::Runner(RunnerOptions options) : options_(std::move(options)) {}

Runner::~Runner() {
  if (work_dir_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(fileio::PathFromUtf8(work_dir_), ignored);
}

std::optional<WorkFiles> Runner::work_files(std::string* error) {
  // A private directory removed behind our back (a cleaner of temporary
  // files, say, while a window stays open) is made anew rather than failing
  // every later pack.
  std::error_code missing;
  if (!work_dir_.empty() &&
      !std::filesystem::is_directory(std::filesystem::symlink_status(fileio::PathFromUtf8(work_dir_), missing))) {
    work_dir_.clear();
  }
  if (work_dir_.empty()) {
    const std::string parent = options_.temp_dir.empty() ? sTempDirectory() : options_.temp_dir;
    std::string why;
    if (parent.find('"') != std::string::npos) {
      why = "its path holds a double quote";
    } else {
      work_dir_ = platform::MakePrivateDirectory(parent, &why);
    }
    if (work_dir_.empty()) {
      if (error != nullptr) *error = "Unable to use the temporary directory " + parent + ": " + why;
      return std::nullopt;
    }
  }
  return WorkFilesIn(work_dir_);
}

bool Runner::RunApack(const std::string& source, const std::string& packed) {
  return ShellandWait(ApackCommandLine(source, packed), 0) == 0;
}

int Runner::ShellandWait(const std::string& ExeFullPath, int TimeOutValue) {
  const auto words = SplitCommandLine(ExeFullPath);
  if (!words || words->empty()) return -1;
  // The command names its program bare; "apack" means our compressor wherever
  // it was installed, any other name is looked up on PATH.
  std::string program;
  if ((*words)[0] == "apack") {
    program = options_.apack.empty() ? FindApack() : options_.apack;
  } else if ((*words)[0].find(platform::PathSeparator()) != std::string::npos) {
    program = (*words)[0];
  } else {
    program = platform::FindOnPath((*words)[0]);
  }
  if (program.empty()) return -1;
  const platform::WaitHooks hooks{
      .service_events = options_.service_events ? &options_.service_events : nullptr,
      .cancel = options_.cancel,
      .poll_interval = options_.poll_interval,
      .time_limit = std::chrono::seconds(TimeOutValue > 0 ? TimeOutValue : 0),
  };
  return platform::LaunchAndWait(program, ExeFullPath, *words, hooks);
}

}  // namespace quillfold::runner
