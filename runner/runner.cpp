// The portable half of the runner: names, command lines, the private work
// directory's lifetime, what ended runs left behind, and the search for
// apack. Platform calls go through platform.h.
#include "runner/runner.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <system_error>

#include "fileio/fileio.h"
#include "runner/platform.h"

namespace quillfold::runner {
namespace {

namespace fs = std::filesystem;

// The folder the program was started in, before anything could change it (a
// window's batch makes the program's folder current on every drop).
const std::string g_start_dir = platform::CurrentDir();

constexpr std::string_view kWorkDirPrefix = "quillfold-";
constexpr std::string_view kPartialMark = ".part-";

std::string Join(const std::string& dir, const std::string& name) {
  return dir + platform::PathSeparator() + name;
}

bool AllDigits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Splits "<pid>-<start>-<scope>-<rest>" into the tag (the three numbers)
// and the rest; false unless all three are numbers and rest is not empty.
bool SplitTagged(std::string_view text, std::string* tag, std::string_view* rest) {
  std::size_t at = 0;
  for (int part = 0; part < 3; ++part) {
    const std::size_t dash = text.find('-', at);
    if (dash == std::string_view::npos || !AllDigits(text.substr(at, dash - at))) return false;
    at = dash + 1;
  }
  *tag = std::string(text.substr(0, at - 1));
  *rest = text.substr(at);
  return !rest->empty();
}

// Why a run that ended as `ending` failed; empty for a clean exit or a cancel.
// A program that failed and said why on its standard error has that said
// after the way it ended.
std::string FailureOf(const std::string& program, const platform::Ending& ending, int time_limit) {
  const std::string who = "The compressor " + program;
  const std::string said = ending.message.empty() ? std::string() : ": " + ending.message;
  using How = platform::Ending::How;
  switch (ending.how) {
    case How::kExited:
      return ending.code == 0 ? std::string() : who + " exited with status " + std::to_string(ending.code) + said;
    case How::kSignalled: {
      if (ending.code < 0) return who + " ended abnormally" + (ending.error.empty() ? "" : ": " + ending.error);
      return who + platform::AbnormalEnd(ending.code) + said;
    }
    case How::kNotStarted:
      return who + " could not be started: " + ending.error;
    case How::kTimedOut:
      return who + " ran longer than its time limit of " + std::to_string(time_limit) + " s and was stopped";
    case How::kCancelled:
      return {};
  }
  return {};
}

}  // namespace

namespace {

struct TempChoice {
  std::string dir;
  std::string notice;  // why the environment's folder was passed over
};

TempChoice ChooseTempDirectory() {
  const platform::TempSetting setting = platform::UserTempDirectory();
  std::string dir = setting.value;
  if (!dir.empty() && !platform::IsAbsolute(dir) && !g_start_dir.empty()) dir = Join(g_start_dir, dir);
  std::error_code error;
  // A double quote would end a quoted word of the compressor's command line.
  const bool quoted = dir.find('"') != std::string::npos;
  if (setting.variable.empty() || (!quoted && fs::is_directory(fileio::PathFromUtf8(dir), error))) return {dir, {}};
  // A TEMP left over from another machine or a removed folder would fail
  // every pack, as would one whose path the command line cannot carry; the
  // system's folder serves as well.
  const std::string system = platform::SystemTempDirectory();
  const std::string why = quoted && fs::is_directory(fileio::PathFromUtf8(dir), error)
                              ? ", whose path holds a double quote"
                              : ", which is not a folder";
  return {system, setting.variable + " is set to " + setting.value + why + "; work files go to " + system + " instead."};
}

}  // namespace

std::string sTempDirectory() { return ChooseTempDirectory().dir; }

std::string TempDirectoryNotice() { return ChooseTempDirectory().notice; }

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

bool AnswersAsOurApack(const std::string& program) {
  // A program is asked once per process; the answer does not change while we run.
  static std::mutex mutex;
  static std::map<std::string, bool> answers;
  {
    const std::lock_guard lock(mutex);
    if (const auto known = answers.find(program); known != answers.end()) return known->second;
  }
  const std::optional<std::string> output = platform::OutputOf(program, {"--version"}, 256, std::chrono::seconds(10));
  bool ours = false;
  if (output) {
    const std::string first_line = output->substr(0, output->find_first_of("\r\n"));
    ours = first_line.starts_with("apack ") && first_line.ends_with(std::string(kApackIdentity));
  }
  const std::lock_guard lock(mutex);
  answers[program] = ours;
  return ours;
}

std::string FindApack(std::string* why) {
  const std::string kName = std::string("apack") + QUILLFOLD_EXE_SUFFIX;
  const char sep = platform::PathSeparator();
  const std::string exe_dir = platform::ExecutableDir();
  std::string looked;  // "in A, in B (B/apack is another program) or on PATH"
  if (!exe_dir.empty()) {
    // Our own install puts apack where nothing else does: no need to ask it.
    const std::string libexec_dir = exe_dir + sep + ".." + sep + "libexec" + sep + "quillfold";
    const std::string libexec = Join(libexec_dir, kName);
    if (platform::IsExecutable(libexec)) return libexec;
    const std::string beside = Join(exe_dir, kName);
    const bool there = platform::IsExecutable(beside);
    if (there && AnswersAsOurApack(beside)) return beside;
    looked = "in " + libexec_dir + ", in " + exe_dir + (there ? " (" + beside + " is another program)" : "") + " or ";
  }
  const std::string on_path = platform::FindOnPath(kName);
  if (!on_path.empty() && AnswersAsOurApack(on_path)) return on_path;
  looked += "on PATH" + (on_path.empty() ? std::string() : " (" + on_path + " is another program)");
  if (why != nullptr) *why = "No compressor: quillfold's " + kName + " was not found " + looked;
  return {};
}

const std::string& RunTag() {
  static const std::string tag = platform::ThisProcessTag();
  return tag;
}

bool IsTagOfEndedRun(std::string_view tagged) {
  std::string tag;
  std::string_view rest;
  if (!SplitTagged(tagged, &tag, &rest)) return false;
  // This very run is alive, whatever the platform can tell of it.
  if (tag == RunTag()) return false;
  return platform::ProcessHasEnded(tag);
}

// True the first time this process asks for `folder`: what killed runs left
// in a folder is looked for once per process, not once per pack or bank.
bool FirstSweepOf(const fs::path& folder) {
  static std::mutex mutex;
  static std::set<fs::path> swept;
  std::error_code ignored;
  const fs::path key = fs::absolute(folder, ignored);
  const std::lock_guard lock(mutex);
  return swept.insert(key).second;
}

void RemoveLeftoverWorkDirs(const std::string& parent) {
  // Every runner of a batch, and each bank's runner, makes its folder here.
  if (!FirstSweepOf(fileio::PathFromUtf8(parent))) return;
  std::error_code error;
  for (fs::directory_iterator entries(fileio::PathFromUtf8(parent), error), end; !error && entries != end;
       entries.increment(error)) {
    const std::string name = fileio::Utf8Text(entries->path().filename());
    if (!name.starts_with(kWorkDirPrefix)) continue;
    if (!IsTagOfEndedRun(std::string_view(name).substr(kWorkDirPrefix.size()))) continue;
    const std::string path = fileio::Utf8Text(entries->path());
    // Only a real directory of ours: never a link, nor another user's folder.
    if (!platform::IsOwnDirectory(path)) continue;
    std::error_code ignored;
    fs::remove_all(entries->path(), ignored);
  }
}

std::string PartialFileSuffix() {
  static std::atomic<unsigned> counter{0};
  thread_local std::mt19937 random{std::random_device{}()};
  return std::string(kPartialMark) + RunTag() + "-" + std::to_string(random() % 1000000007u) + "-" +
         std::to_string(counter++);
}

void RemoveEndedRunsPartialFiles(const fs::path& target, std::span<const std::string_view> outputs) {
  const fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  // A batch of thousands of ROMs in one folder must not list it once per ROM.
  if (!FirstSweepOf(folder)) return;
  std::error_code error;
  for (fs::directory_iterator entries(folder, error), end; !error && entries != end; entries.increment(error)) {
    const std::string name = fileio::Utf8Text(entries->path().filename());
    const std::size_t mark = name.rfind(kPartialMark);
    if (mark == std::string::npos || mark == 0) continue;
    // Only the partial files of the caller's outputs.
    const std::string_view partial_of = std::string_view(name).substr(0, mark);
    if (std::none_of(outputs.begin(), outputs.end(),
                     [&](std::string_view output) { return partial_of.ends_with(output); })) {
      continue;
    }
    // Only names PartialFileSuffix makes: a run's tag and two numbers.
    std::string tag;
    std::string_view numbers;
    if (!SplitTagged(std::string_view(name).substr(mark + kPartialMark.size()), &tag, &numbers)) continue;
    const std::size_t dash = numbers.find('-');
    if (dash == std::string_view::npos || !AllDigits(numbers.substr(0, dash)) ||
        !AllDigits(numbers.substr(dash + 1))) {
      continue;
    }
    if (tag == RunTag() || !platform::ProcessHasEnded(tag)) continue;
    // Only a plain file of ours: never a link, nor another user's file.
    if (!platform::IsOwnFile(fileio::Utf8Text(entries->path()))) continue;
    std::error_code ignored;
    fs::remove(entries->path(), ignored);
  }
}

void EndRunningCompressors() { platform::EndRunningPrograms(); }

Runner::Runner(RunnerOptions options) : options_(std::move(options)) {}

Runner::~Runner() {
  if (work_dir_.empty()) return;
  std::error_code ignored;
  fs::remove_all(fileio::PathFromUtf8(work_dir_), ignored);
}

std::optional<WorkFiles> Runner::work_files(std::string* error) {
  // A private directory removed behind our back (a cleaner of temporary
  // files, say, while a window stays open) is made anew rather than failing
  // every later pack.
  std::error_code missing;
  if (!work_dir_.empty() && !fs::is_directory(fs::symlink_status(fileio::PathFromUtf8(work_dir_), missing))) {
    work_dir_.clear();
  }
  if (work_dir_.empty()) {
    const std::string parent = options_.temp_dir.empty() ? sTempDirectory() : options_.temp_dir;
    std::string why;
    if (parent.find('"') != std::string::npos) {
      why = "its path holds a double quote";
    } else {
      // The folders of runs that were killed before they could clean up.
      RemoveLeftoverWorkDirs(parent);
      // The name carries this process's tag, so a later run can tell a
      // folder whose run has ended from one still in use.
      work_dir_ = platform::MakePrivateDirectory(parent, std::string(kWorkDirPrefix) + RunTag() + "-", &why);
    }
    if (work_dir_.empty()) {
      if (error != nullptr) *error = "Unable to use the temporary directory " + parent + ": " + why;
      return std::nullopt;
    }
  }
  return WorkFilesIn(work_dir_);
}

bool Runner::RunApack(const std::string& source, const std::string& packed) {
  const auto limit = std::max<long long>(0, options_.time_limit.count());
  return ShellandWait(ApackCommandLine(source, packed), static_cast<int>(std::min<long long>(limit, 1 << 30))) == 0;
}

int Runner::ShellandWait(const std::string& ExeFullPath, int TimeOutValue) {
  failure_.clear();
  last_program_.clear();
  const auto words = SplitCommandLine(ExeFullPath);
  if (!words || words->empty()) {
    failure_ = "Unusable command line: " + ExeFullPath;
    return -1;
  }
  // The command names its program bare; "apack" means our compressor wherever
  // it was installed, any other name is looked up on PATH.
  std::string program;
  if ((*words)[0] == "apack") {
    if (!options_.apack.empty()) {
      program = options_.apack;
    } else {
      if (apack_.empty()) apack_ = FindApack(&failure_);
      program = apack_;
    }
  } else if ((*words)[0].find(platform::PathSeparator()) != std::string::npos) {
    program = (*words)[0];
  } else {
    program = platform::FindOnPath((*words)[0]);
    if (program.empty()) failure_ = "No program " + (*words)[0] + " on PATH";
  }
  if (program.empty()) return -1;
  last_program_ = program;
  const platform::WaitHooks hooks{
      .service_events = options_.service_events ? &options_.service_events : nullptr,
      .cancel = options_.cancel,
      .poll_interval = options_.poll_interval,
      .time_limit = std::chrono::seconds(TimeOutValue > 0 ? TimeOutValue : 0),
  };
  const platform::Ending ending = platform::LaunchAndWait(program, ExeFullPath, *words, hooks);
  // A run cut short because we are asked to stop (a compressor that got the
  // same Ctrl-C may end by its signal first) needs no reason of its own.
  const bool cancelled = options_.cancel != nullptr && options_.cancel->load();
  failure_ = cancelled ? std::string() : FailureOf(program, ending, TimeOutValue);
  if (ending.how != platform::Ending::How::kExited) return -1;
  return static_cast<int>(ending.code);
}

}  // namespace quillfold::runner
