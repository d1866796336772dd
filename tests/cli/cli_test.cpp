// quillfold-cli: its arguments, ordered output with -j, exit statuses, and
// what Ctrl-C leaves behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <thread>

#include "cli/cli.h"
#include "tests/support/support.h"

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>
// POSIX leaves this declaration to the program. It is handed to posix_spawn below, so that the
// started program sees the environment of the test, including what ScopedEnv has set.
extern char** environ;
#endif

namespace quillfold::testing {
namespace {

namespace fs = std::filesystem;
using cli::Options;
using cli::Parsed;

// The trim, jobs, paths and time_limit columns are compared only where parsing succeeds. In a
// usage error row they are just placeholders.
TEST(CliArguments, ParsesOptionsAndPaths) {
  struct Case {
    std::vector<std::string> args;
    Parsed parsed;
    bool trim;
    int jobs;
    std::vector<std::string> paths;
    // The default that a run without --time-limit must get. Two rows override it, one of them with
    // 0, which is a valid limit, unlike 0 jobs.
    int time_limit = 600;
  };
  // Some rules the rows hold: a lone "-" is a path, "--" turns all that follows into paths, --help
  // counts even after a path, and of -h and -V in one word the first decides. Jobs run from 1 to
  // 256, so -j257 fails. In "--time-limit -1" the -1 is taken as the value and then refused as a
  // number. --unpack does not go together with --time-limit.
  const Case cases[] = {
      // 0: one pack per core.
      {{"a.nes"}, Parsed::kRun, false, 0, {"a.nes"}},
      // Every way of giving a value.
      {{"-j", "1", "a.nes"}, Parsed::kRun, false, 1, {"a.nes"}},
      {{"--trim", "-j", "4", "a", "b"}, Parsed::kRun, true, 4, {"a", "b"}},
      {{"-j8", "a"}, Parsed::kRun, false, 8, {"a"}},
      {{"--jobs=2", "a"}, Parsed::kRun, false, 2, {"a"}},
      {{"--jobs", "3", "a"}, Parsed::kRun, false, 3, {"a"}},
      {{"a", "--jobs", "5", "b"}, Parsed::kRun, false, 5, {"a", "b"}},
      {{"--time-limit", "7", "a"}, Parsed::kRun, false, 0, {"a"}, 7},
      {{"--time-limit=0", "a"}, Parsed::kRun, false, 0, {"a"}, 0},
      // A value that looks like an option is still the value.
      {{"--apack", "-x", "a"}, Parsed::kRun, false, 0, {"a"}},
      {{"--", "-j", "--trim"}, Parsed::kRun, false, 0, {"-j", "--trim"}},
      {{"-", "a"}, Parsed::kRun, false, 0, {"-", "a"}},
      {{"a", "--help"}, Parsed::kHelp, false, 0, {"a"}},
      {{"-h"}, Parsed::kHelp, false, 0, {}},
      {{"--version"}, Parsed::kVersion, false, 0, {}},
      {{"-V"}, Parsed::kVersion, false, 0, {}},
      {{"-hV"}, Parsed::kHelp, false, 0, {}},
      {{}, Parsed::kUsageError, false, 0, {}},
      {{"--trim"}, Parsed::kUsageError, true, 0, {}},
      {{"-j", "0", "a"}, Parsed::kUsageError, false, 0, {}},
      {{"-j", "x", "a"}, Parsed::kUsageError, false, 0, {}},
      {{"-j"}, Parsed::kUsageError, false, 0, {}},
      {{"--jobs"}, Parsed::kUsageError, false, 0, {}},
      {{"--jobs=", "a"}, Parsed::kUsageError, false, 0, {}},
      {{"-j257", "a"}, Parsed::kUsageError, false, 0, {}},
      {{"--time-limit", "-1", "a"}, Parsed::kUsageError, false, 0, {}},
      {{"--time-limit=1.5", "a"}, Parsed::kUsageError, false, 0, {}},
      {{"--time-limit"}, Parsed::kUsageError, false, 0, {}},
      {{"--trim=yes", "a"}, Parsed::kUsageError, false, 0, {}},
      {{"--bogus", "a"}, Parsed::kUsageError, false, 0, {}},
      {{"-x", "a"}, Parsed::kUsageError, false, 0, {}},
      {{"--unpack", "--time-limit=5", "a"}, Parsed::kUsageError, false, 0, {}},
  };
  for (const Case& c : cases) {
    Options options;
    std::string error;
    const Parsed parsed = cli::ParseArguments(c.args, &options, &error);
    // The leading :: is needed, as this code is itself in a namespace called testing, which would
    // otherwise hide the one of GoogleTest.
    const std::string label = ::testing::PrintToString(c.args);
    EXPECT_EQ(parsed, c.parsed) << label;
    if (parsed == Parsed::kUsageError) {
      // The message has to be there and fit one line, because the program prints it as a single
      // line before its pointer to the help.
      EXPECT_FALSE(error.empty()) << label;
      EXPECT_EQ(error.find('\n'), std::string::npos) << label;
      continue;
    }
    EXPECT_EQ(options.trim, c.trim) << label;
    EXPECT_EQ(options.jobs, c.jobs) << label;
    EXPECT_EQ(options.paths, c.paths) << label;
    EXPECT_EQ(options.time_limit, c.time_limit) << label;
  }
}

// Each usage error names the option and what it wanted.
TEST(CliArguments, UsageErrorsNameTheProblem) {
  // The option is named as the user spelled it, -j or --jobs, but without its value: "--bogus=1"
  // is reported as '--bogus', and "-qx" as '-q', the first letter that is unknown.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--jobs"}, "option '--jobs' needs a value (N)"},
      {{"-j0", "a"}, "option '-j' takes a whole number from 1 to 256, not '0'"},
      {{"--bogus=1", "a"}, "unknown option '--bogus'"},
      {{"-qx", "a"}, "unknown option '-q'"},
      {{"--verify=no", "a"}, "option '--verify' takes no value"},
      {{}, "no ROM given"},
  };
  for (const auto& [args, expected] : cases) {
    Options options;
    std::string error;
    EXPECT_EQ(cli::ParseArguments(args, &options, &error), Parsed::kUsageError);
    EXPECT_EQ(error, expected) << ::testing::PrintToString(args);
  }
}

// The help lists every option in both spellings and fits 80 columns.
TEST(CliArguments, HelpListsEveryOptionWithinEightyColumns) {
  const std::string help = cli::UsageText();
  for (const char* shown : {"--trim", "-j, --jobs=N", "--verify", "--no-verify", "--unpack", "--apack=PATH",
                            "--time-limit=S", "-h, --help", "-V, --version", "(default 600;"}) {
    EXPECT_NE(help.find(shown), std::string::npos) << shown;
  }
  std::istringstream lines(help);
  // A line may have 79 characters at most, one less than the width of the terminal.
  for (std::string line; std::getline(lines, line);) EXPECT_LT(line.size(), 80u) << line;
}

// There are three valid states, not two: with neither option both flags stay false. Asking for
// both at once is an error.
TEST(CliArguments, VerifyIsOnUnlessTurnedOff) {
  struct Case {
    std::vector<std::string> args;
    Parsed parsed;
    bool verify;     // logs "Verified"
    bool no_verify;  // no check at all
  };
  const Case cases[] = {
      {{"a"}, Parsed::kRun, false, false},
      {{"--verify", "a"}, Parsed::kRun, true, false},
      {{"--no-verify", "a"}, Parsed::kRun, false, true},
      {{"--verify", "--no-verify", "a"}, Parsed::kUsageError, true, true},
      {{"--", "--no-verify"}, Parsed::kRun, false, false},
  };
  for (const Case& c : cases) {
    const std::string label = ::testing::PrintToString(c.args);
    Options options;
    std::string error;
    // Unlike the first test, this one goes on to compare the flags after a usage error too, so
    // both must have been set before the conflict was reported.
    EXPECT_EQ(cli::ParseArguments(c.args, &options, &error), c.parsed) << label;
    EXPECT_EQ(options.verify, c.verify) << label;
    EXPECT_EQ(options.no_verify, c.no_verify) << label;
  }
  EXPECT_NE(cli::UsageText().find("--no-verify"), std::string::npos);
}

// Each test gets its own scratch folder, with TEMP pointing to "tmp" inside it. The private
// folders of the jobs are made there, so a test can tell from an empty "tmp" that they were
// cleaned up.
class CliBatch : public ::testing::Test {
 protected:
  // temp_ is built from scratch_, which works because scratch_ is declared first and members are
  // initialised in that order. Swapping the two declarations would use the folder before it
  // exists.
  CliBatch() : temp_("TEMP", scratch_ / "tmp") { fs::create_directory(scratch_ / "tmp"); }

  // Writes a ROM into the scratch folder and returns its full path, the form in which it is passed
  // as an argument and expected in the output.
  std::string Put(const std::string& name, const Bytes& rom) {
    const std::string path = scratch_ / name;
    WriteFile(path, rom);
    return path;
  }

  ScratchDir scratch_;
  ScopedEnv temp_;
};

TEST_F(CliBatch, ParallelJobsStillPrintFilesInTheGivenOrder) {
  // The first file's compressor (its PRG alone is 64 KB) waits for a gate
  // that opens only once every later good file has been packed, so it
  // finishes last for sure.
  const fs::path gate = scratch_.path() / "gate";
  // The size in this setting has to match the PRG of the first ROM and of no other: 4 banks of 16
  // KB are 65536 bytes, while the later ones have 1 to 3 banks.
  const ScopedEnv mode("QF_TEST_APACK", "hold:65536:" + gate.string());
  // With four jobs, one can be stuck on the first file while the other three work through the
  // rest.
  Options options{.jobs = 4, .apack = TestApackPath()};
  std::vector<std::string> expected;
  std::vector<fs::path> later_outputs;
  for (int i = 0; i < 10; ++i) {
    // Ten zero bytes are no ROM, so this file is refused. Its line must still come out in fourth
    // place, and it is kept out of later_outputs, as waiting for its output would have no end.
    const bool bad = i == 3;
    const Bytes rom = i == 0 ? MakeRom({.prg_count = 4}) : MakeRom({.prg_count = 1 + i % 3, .chr_count = i % 2});
    const std::string path = Put("rom" + std::to_string(i) + ".nes", bad ? Bytes(10, 0) : rom);
    options.paths.push_back(path);
    const std::string out = scratch_ / ("rom" + std::to_string(i) + "_k.nes");
    expected.push_back(bad ? "Unable to pack " + path : "Compressed NES file " + out);
    if (i > 0 && !bad) later_outputs.push_back(out);
  }
  std::ostringstream out;
  int status = -1;
  // RunBatch returns when the whole batch is done, which needs the gate, so it runs on a thread of
  // its own while this one waits to open it.
  std::thread batch([&] { status = cli::RunBatch(options, out, nullptr); });
  const auto all_later_packed = [&] {
    return std::all_of(later_outputs.begin(), later_outputs.end(), [](const fs::path& p) { return fs::exists(p); });
  };
  // The deadline keeps a batch that stalls from blocking the test for good. The gate is opened in
  // either case.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!all_later_packed() && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Taken before the gate opens, because afterwards the first output may appear at any moment.
  const bool later_first = all_later_packed() && !fs::exists(scratch_ / "rom0_k.nes");
  WriteFile(gate, {});
  batch.join();
  // Asserted after the join: leaving the test earlier would destroy a thread that is still
  // joinable, which ends the whole process. The join also makes it valid to read status and out
  // here.
  ASSERT_TRUE(later_first) << "the later files were not all packed while the first one waited";
  // The refused file makes the status 1, although the nine others were packed.
  EXPECT_EQ(status, 1);

  std::istringstream printed(out.str());
  std::vector<std::string> lines;
  for (std::string line; std::getline(printed, line);) lines.push_back(line);
  // One line per file, so the indexes below match the order in which the paths were given.
  ASSERT_EQ(lines.size(), expected.size()) << out.str();
  for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_TRUE(lines[i].starts_with(expected[i])) << lines[i];
  // Every job's private folder is gone.
  EXPECT_TRUE(fs::is_empty(scratch_ / "tmp"));
}

// One refused file is enough for status 1, even if another one in the batch was packed.
TEST_F(CliBatch, ExitStatusSaysWhetherEveryFileWasPacked) {
  const std::string good = Put("good.nes", MakeRom({.prg_count = 1}));
  const std::string bad = Put("bad.nes", Bytes(5, 0));
  std::ostringstream out;
  EXPECT_EQ(cli::RunBatch({.apack = TestApackPath(), .paths = {good}}, out, nullptr), 0);
  EXPECT_EQ(cli::RunBatch({.apack = TestApackPath(), .paths = {good, bad}}, out, nullptr), 1);
}

TEST_F(CliBatch, TrimOptionReachesThePacker) {
  const std::string big = Put("big.nes", MakeRom({.prg_count = 16}));
  std::ostringstream out;
  ASSERT_EQ(cli::RunBatch({.trim = true, .apack = TestApackPath(), .paths = {big}}, out, nullptr), 0);
  EXPECT_TRUE(out.str().starts_with("Warning: 256k of PRG ROM.  Trimming down to 208k."));
  // Byte 4 of an iNES header is the number of 16 KB PRG banks. The ROM starts with 16 of them
  // (256k), and 208k leaves 13.
  EXPECT_EQ(ReadFile(scratch_ / "big_k.nes")[4], 13);
}


// The closing summary of a run, as standard error shows it.
std::string Summary(int packed, int refused, std::uintmax_t before, std::uintmax_t after) {
  // The tests compare this text whole, so it has to follow the program's wording to the letter,
  // final newline included. The byte counts cover the packed files alone; refused ones add to the
  // count of files but not to the bytes.
  return "quillfold-cli: " + std::to_string(packed) + " packed, " + std::to_string(refused) + " refused, " +
         std::to_string(before) + " bytes before, " + std::to_string(after) + " bytes after.\n";
}

// The newline at the end of the text does not produce an extra empty line, so the size of the
// result is the number of lines printed.
std::vector<std::string> Lines(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST_F(CliBatch, FolderStandsForTheRomsInsideForPackAndUnpack) {
  fs::create_directories(scratch_.path() / "set" / "sub");
  const std::string a = Put("set/sub/a.nes", MakeRom({.prg_count = 1}));
  // The extension in capitals must count as a ROM as well, while readme.txt must be passed over.
  const std::string b = Put("set/B.NES", MakeRom({.prg_count = 2}));
  Put("set/readme.txt", Bytes(10, 'x'));
  const std::string folder = scratch_ / "set";
  // The second round starts with the packed files of the first still in the folder. It must again
  // report two files, so packing a folder has to leave out ROMs that are already packed.
  for (const int jobs : {1, 3}) {
    SCOPED_TRACE(jobs);
    std::ostringstream out;
    std::ostringstream status;
    // The real compressor, so that the packed ROMs can be unpacked.
    EXPECT_EQ(cli::RunBatch({.jobs = jobs, .apack = QF_REAL_APACK_PATH, .paths = {folder}}, {out, status, 0}, nullptr),
              0);
    const std::vector<std::string> packed = Lines(out.str());
    // The output follows a fixed order, set/B.NES before set/sub/a.nes, with one job as with
    // three.
    ASSERT_EQ(packed.size(), 2u) << out.str();
    EXPECT_TRUE(packed[0].starts_with("Compressed NES file " + (scratch_.path() / "set" / "B_k.nes").string()));
    EXPECT_TRUE(packed[1].starts_with("Compressed NES file " + (scratch_.path() / "set" / "sub" / "a_k.nes").string()));

    // Unpacking the folder takes exactly the packed ROMs.
    std::ostringstream unpacked;
    // The folder now holds the originals next to their packed forms, and two lines of output mean
    // that the originals were left alone.
    EXPECT_EQ(cli::RunBatch({.jobs = jobs, .unpack = true, .paths = {folder}}, {unpacked, status, 0}, nullptr), 0);
    EXPECT_EQ(Lines(unpacked.str()).size(), 2u) << unpacked.str();
    for (const auto& [in, back] : {std::pair{a, scratch_ / "set/sub/a_k_u.nes"}, std::pair{b, scratch_ / "set/B_k_u.nes"}}) {
      const Bytes rom = ReadFile(in);
      const Bytes again = ReadFile(back);
      ASSERT_EQ(again.size(), rom.size()) << back;
      // The comparison starts at byte 16, after the iNES header, so it covers the ROM contents and
      // leaves the header out.
      EXPECT_EQ(Slice(again, 16, rom.size() - 16), Slice(rom, 16, rom.size() - 16)) << back;
    }
    // Unpacked ROMs are ordinary ROMs again. Left here, they would be packed along with the
    // originals in the next round and spoil its count of two.
    fs::remove(scratch_ / "set/sub/a_k_u.nes");
    fs::remove(scratch_ / "set/B_k_u.nes");
  }
}

TEST_F(CliBatch, AnOutputTwiceIsWrittenOnceWhateverTheJobs) {
  const std::string game = Put("game.nes", MakeRom({.prg_count = 1}));
  // Both spellings lead to the same output name, game_k.nes, even on a system where game.nes and
  // game.NES are separate files.
  const std::string shouted = Put("game.NES", MakeRom({.prg_count = 2}));
  // In the second round game_k.nes exists from the first, yet it must be written again: what
  // counts as already written is limited to one batch.
  for (const int jobs : {1, 4}) {
    SCOPED_TRACE(jobs);
    std::ostringstream out;
    std::ostringstream status;
    EXPECT_EQ(cli::RunBatch({.jobs = jobs, .apack = TestApackPath(), .paths = {game, shouted, game}},
                            {out, status, 0}, nullptr),
              1);
    const std::vector<std::string> lines = Lines(out.str());
    const std::string out_path = scratch_ / "game_k.nes";
    // One line for the file that is packed, and two for each of the two that are refused: the
    // reason, then the file it applies to.
    ASSERT_EQ(lines.size(), 5u) << out.str();
    EXPECT_TRUE(lines[0].starts_with("Compressed NES file " + out_path));
    EXPECT_EQ(lines[1], out_path + " was already written from " + game + " in this batch.");
    EXPECT_EQ(lines[2], "Unable to pack " + shouted);
    EXPECT_EQ(lines[3], lines[1]);
    EXPECT_EQ(lines[4], "Unable to pack " + game);
    // Where names ignore case the two are one file, holding what was written last.
    EXPECT_EQ(ReadFile(out_path)[4], ReadFile(game)[4]);
    // The size of a refused file is not added to the bytes before, so both totals describe the one
    // file that was packed.
    EXPECT_EQ(status.str(), Summary(1, 2, fs::file_size(game), fs::file_size(out_path)));
  }
}

TEST_F(CliBatch, StatusLineOnlyOnATerminalAndASummaryAlways) {
  const std::string a = Put("a.nes", MakeRom({.prg_count = 1}));
  const std::string bad = Put("bad.nes", Bytes(5, 0));
  const std::string b = Put("a-rather-long-name-that-does-not-fit.nes", MakeRom({.prg_count = 2}));
  // The number given to RunBatch is the width of the terminal, where 0 stands for output that is
  // not a terminal and must show no status line.
  for (const int columns : {0, 40}) {
    for (const int jobs : {1, 2}) {
      SCOPED_TRACE(::testing::Message() << columns << " columns, " << jobs << " jobs");
      std::ostringstream out;
      std::ostringstream status;
      EXPECT_EQ(cli::RunBatch({.jobs = jobs, .apack = TestApackPath(), .paths = {a, bad, b}}, {out, status, columns},
                              nullptr),
                1);
      // The refused file is left out of both sums, though it counts as refused.
      const std::string summary = Summary(2, 1, fs::file_size(a) + fs::file_size(b),
                                          fs::file_size(scratch_ / "a_k.nes") +
                                              fs::file_size(scratch_ / "a-rather-long-name-that-does-not-fit_k.nes"));
      const std::string text = status.str();
      ASSERT_TRUE(text.ends_with(summary)) << text;
      if (columns == 0) {
        EXPECT_EQ(text, summary);
        continue;
      }
      // Each state is drawn over the last one; the last drawing blanks the line.
      const std::string drawn = text.substr(0, text.size() - summary.size());
      ASSERT_FALSE(drawn.empty());
      EXPECT_EQ(drawn.back(), '\r');
      EXPECT_EQ(drawn.find('\n'), std::string::npos);
      // The text ends in a carriage return, so the search begins one character before it and finds
      // the previous one. What lies between is the last drawing, which should be all spaces.
      const std::string last = drawn.substr(drawn.find_last_of('\r', drawn.size() - 2) + 1);
      // The first character that is no space must be the closing carriage return itself, at the
      // last index.
      EXPECT_EQ(last.find_first_not_of(' '), last.size() - 1) << "the status line is not blanked at the end";
      bool saw_count = false;
      bool saw_file = false;
      // Each drawing begins with a carriage return. After the last one, find gives npos, and min
      // turns that into the end of the text.
      for (std::size_t at = 0; (at = drawn.find('\r', at)) != std::string::npos; ++at) {
        const std::size_t end = std::min(drawn.find('\r', at + 1), drawn.size());
        std::string shown = drawn.substr(at + 1, end - at - 1);
        // At most 39 characters in 40 columns, so the last column stays free and the line does not
        // wrap. A wrapped line could not be drawn over with a carriage return.
        EXPECT_LT(shown.size(), 40u) << shown;
        // For a drawing of nothing but spaces the search gives npos, and adding 1 wraps to 0, so
        // the whole string is erased.
        shown.erase(shown.find_last_not_of(' ') + 1);  // what blanks a longer line drawn before
        saw_count = saw_count || shown.starts_with("2/3  ");
        // The end of the name, where it does not fit.
        saw_file = saw_file || (shown.ends_with("-not-fit.nes") && shown.find("...") != std::string::npos);
      }
      EXPECT_TRUE(saw_count) << drawn;
      EXPECT_TRUE(saw_file) << drawn;
    }
  }
}

#ifndef _WIN32
// Runs the real program; returns its exit status, or 128 + signal.
int RunCli(const std::vector<std::string>& args, pid_t* started = nullptr, bool wait = true,
           const std::string& stderr_path = "/dev/null") {
  // argv holds pointers into these strings, so the list has to be complete before the pointers are
  // taken, and has to stay alive until the program is started. A null pointer marks the end of
  // argv.
  std::vector<std::string> words = {QF_CLI_PATH};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  // The file is created if needed and emptied first, so it holds the messages of this run alone.
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // A value that no exit status can have, so a program that did not start is not mistaken for one
  // that failed.
  if (spawned != 0) return -1;
  if (started != nullptr) *started = pid;
  // Here 0 means only that the program was started. The caller then has to wait for the process
  // itself, using the ID stored in *started.
  if (!wait) return 0;
  int status = 0;
  waitpid(pid, &status, 0);
  // The shell's convention for signals: a program killed by SIGKILL, number 9, gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST_F(CliBatch, ProgramExitStatuses) {
  const std::string good = Put("good.nes", MakeRom({.prg_count = 1}));
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  // Status 2 is for wrong arguments, before any file is touched, and 1 for a batch in which a file
  // was refused, here one that does not exist.
  const Case cases[] = {
      {{"--help"}, 0},
      {{"--version"}, 0},
      {{}, 2},
      {{"--nope", good}, 2},
      {{"--apack", TestApackPath(), good}, 0},
      {{"--apack", TestApackPath(), good, scratch_ / "missing.nes"}, 1},
  };
  for (const Case& c : cases) EXPECT_EQ(RunCli(c.args), c.status) << ::testing::PrintToString(c.args);
}

// A usage error is the problem on one line and where to read more, not the help.
TEST_F(CliBatch, UsageErrorIsOneLineAndAPointerToTheHelp) {
  // The file receives standard error alone, as RunCli sends standard output to /dev/null.
  const std::string err = scratch_ / "err.txt";
  EXPECT_EQ(RunCli({"--jobs=x", "a.nes"}, nullptr, true, err), 2);
  const Bytes text = ReadFile(err);
  EXPECT_EQ(std::string(text.begin(), text.end()),
            "quillfold-cli: option '--jobs' takes a whole number from 1 to 256, not 'x'\n"
            "Try 'quillfold-cli --help'.\n");
}

TEST_F(CliBatch, InterruptEndsTheCompressorAndLeavesNoPartialFile) {
  // In this mode the test compressor does not finish by itself, so the program is certain to be in
  // the middle of a job when the signal arrives.
  const ScopedEnv mode("QF_TEST_APACK", "hang");
  const std::string rom = Put("slow.nes", MakeRom({.prg_count = 1}));
  const std::string out = scratch_ / "slow_k.nes";
  // The output of an earlier run. It must come through the interrupted one unchanged, which shows
  // that nothing is written to the final name before a pack is complete.
  const Bytes earlier = {4, 5, 6};
  WriteFile(out, earlier);
  pid_t pid = 0;
  ASSERT_EQ(RunCli({"--apack", TestApackPath(), rom, rom}, &pid, false), 0);
  // Wait for the compressor to have started: the private folder appears.
  for (int i = 0; i < 500 && fs::is_empty(scratch_ / "tmp"); ++i) usleep(10000);
  ASSERT_FALSE(fs::is_empty(scratch_ / "tmp"));
  // The signal goes to the program alone, whereas Ctrl-C in a terminal reaches the whole
  // foreground group. So the compressor gets no signal from here and the program has to end it.
  kill(pid, SIGINT);
  int status = 0;
  waitpid(pid, &status, 0);
  // The program has to exit by itself and not be killed by the signal, since otherwise it would
  // have had no chance to remove its folder. Its status is 128 plus 2, the number of SIGINT.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 130);
  EXPECT_EQ(ReadFile(out), earlier);
  EXPECT_TRUE(fs::is_empty(scratch_ / "tmp"));
}

// Runs the real program with standard error on a terminal or a pipe; returns
// what it wrote there.
std::string ErrorsOfCli(const std::vector<std::string>& args, bool terminal) {
  std::vector<std::string> words = {QF_CLI_PATH};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  int reader = -1;
  int writer = -1;
  if (terminal) {
    // O_NOCTTY keeps the new terminal from becoming the controlling terminal of the test process.
    // The other end can be opened only after grantpt and unlockpt.
    reader = posix_openpt(O_RDWR | O_NOCTTY);
    EXPECT_GE(reader, 0);
    EXPECT_EQ(grantpt(reader), 0);
    EXPECT_EQ(unlockpt(reader), 0);
    writer = open(ptsname(reader), O_RDWR | O_NOCTTY);
    // A new pseudo-terminal has no size, so a width is set before the program starts and can ask
    // for it.
    const winsize size{.ws_row = 24, .ws_col = 50, .ws_xpixel = 0, .ws_ypixel = 0};
    ioctl(writer, TIOCSWINSZ, &size);
  } else {
    int ends[2];
    EXPECT_EQ(pipe(ends), 0);
    reader = ends[0];
    writer = ends[1];
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, writer, STDERR_FILENO);
  // The child has no use for the reading end, which belongs to the test.
  posix_spawn_file_actions_addclose(&actions, reader);
  pid_t pid = 0;
  EXPECT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  // The test must close its own writing end. While it is open, the read loop below would not see
  // the end of the output and would wait for good.
  close(writer);
  std::string text;
  char buffer[4096];
  // When the program has ended, a pipe reads as 0, while a Linux pseudo-terminal gives an error,
  // so both stop the loop. Reading comes before waitpid because a program facing a full buffer
  // would block and not exit.
  for (ssize_t got; (got = read(reader, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(got));
  close(reader);
  int status = 0;
  waitpid(pid, &status, 0);
  return text;
}

TEST_F(CliBatch, ProgramDrawsItsStatusLineOnATerminalButNotOnAPipe) {
  const std::string a = Put("a.nes", MakeRom({.prg_count = 1}));
  const std::string b = Put("b.nes", MakeRom({.prg_count = 2}));
  const std::vector<std::string> args = {"--apack", TestApackPath(), a, b};
  const std::string piped = ErrorsOfCli(args, false);
  const std::string summary = Summary(2, 0, fs::file_size(a) + fs::file_size(b),
                                      fs::file_size(scratch_ / "a_k.nes") + fs::file_size(scratch_ / "b_k.nes"));
  // On a pipe the summary is the whole output, with no trace of a status line.
  EXPECT_EQ(piped, summary);

  const std::string shown = ErrorsOfCli(args, true);
  // The terminal ends lines with CR LF.
  std::string summary_on_terminal = summary;
  // Puts the CR in front of the newline, which is the last character of the summary and its only
  // one.
  summary_on_terminal.insert(summary_on_terminal.size() - 1, "\r");
  ASSERT_TRUE(shown.ends_with(summary_on_terminal)) << shown;
  EXPECT_NE(shown.find("2/2  "), std::string::npos) << shown;
  // The character right before the summary must be the carriage return that follows the blanked
  // status line, so that the summary starts in the first column.
  EXPECT_EQ(shown[shown.size() - summary_on_terminal.size() - 1], '\r') << "the status line stays";
}
#endif

}  // namespace
}  // namespace quillfold::testing
