// quillfold-cli --test and --list on a card of packed ROMs: the lines, the
// summary and total, the JSON fields, the exit status, the options that do
// not go with them, and that nothing is written.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <map>
#include <sstream>

#include "cli/cli.h"
#include "cli/modes.h"
#include "tests/support/support.h"
#include "tests/support/zip_writer.h"

#ifndef _WIN32
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
// Drives the inspection modes in two ways: most tests go through a fixture that parses an argument
// list, runs the inspection against string streams and splits the output into lines, while the
// last one spawns the built program and reads its redirected output. The fixture builds good and
// broken packed ROMs once per test in memory, and each test writes the ones it needs into a
// scratch folder before running. Expected text, counts and sizes are worked out from those same
// byte vectors, so a change to a sample moves the expectations with it. Two tests compare the
// folder's contents before and after the runs.
extern char** environ;
#endif

namespace quillfold::testing {
namespace {

namespace fs = std::filesystem;
using cli::Options;

class CliModes : public ::testing::Test {
 protected:
  // Builds the samples in dependency order: the two streams first, then the good ROMs from them,
  // then the broken ROMs as copies of the good one with a single change each. Nothing is written
  // to disk here.
  CliModes() {
    prg_ = PackedStreamOf(32768, 1);
    chr_ = PackedStreamOf(8192, 2);
    // The counts agree with the streams' unpacked sizes: 2 PRG banks of 16384 bytes make 32768,
    // and 1 CHR bank makes 8192. The listing tests rely on these figures.
    good_ap32_ = PackedAp32(2, 1, prg_, chr_);
    // Sixteen streams, each unpacking to 16384 bytes, give 262144 bytes of PRG. There is no CHR
    // stream, so the listings expect a CHR size of 0.
    good_aprg_ = PackedAprg(16, std::vector<Bytes>(16, PackedStreamOf(16384, 3)));
    cut_short_ = good_ap32_;
    // Only the tail is lost, so the header stays whole. The test mode reports the cut against the
    // PRG stream, while the list mode still shows the ROM because it does not need the stream's
    // end.
    cut_short_.resize(cut_short_.size() - 4);
    past_end_ = good_ap32_;
    past_end_[11] = 0x7F;  // a CHR stream longer than the file
  }

  std::string Put(const std::string& name, const Bytes& data) { return scratch_.Put(name, data); }
  std::string At(const std::string& name) const { return scratch_.At(name); }

  // A card: two good ROMs, a zip holding a good and a damaged one, a ROM cut
  // short, one whose header runs past its end, a plain ROM and a text file
  // named .nes. Files the walk does not take: notes.txt.
  void MakeCard() {
    // The names matter: the expected lines follow them in sorted order, with the zip in the
    // subfolder last. The tally is 3 good (a_k, b_k, e_k), 3 damaged (c_k, d_k, f_k) and 2 not
    // packed (plain, readme). Adding a file here changes the expected lines, counts and totals of
    // the tests that call this.
    Put("card/a_k.nes", good_ap32_);
    Put("card/b_k.nes", good_aprg_);
    Put("card/c_k.nes", cut_short_);
    Put("card/d_k.nes", past_end_);
    Put("card/plain.nes", MakeRom({.prg_count = 1}));
    Put("card/readme.nes", Bytes(40, 'r'));
    Put("card/notes.txt", Bytes(40, 'n'));
    Put("card/sub/set.zip", MakeZip({{"e_k.nes", good_ap32_}, {"f_k.nes", cut_short_}}));
  }

  struct Run {
    int status;
    std::vector<std::string> lines;  // standard output
    // Standard error, split the same way. The summary of a test run is its last line.
    std::vector<std::string> status_lines;
  };
  // The newline that ends the text adds no empty element, and empty text gives an empty vector.
  // Callers that take back() or front() therefore need at least one line to have been written.
  static std::vector<std::string> LinesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // Takes the arguments as a user would type them, without the program name, and expects them to
  // parse as one of the two inspection modes. A refused argument list fails the check with the
  // parser's own message, but the run still goes on.
  Run Cli(const std::vector<std::string>& args) {
    Options options;
    std::string error;
    const cli::Parsed parsed = cli::ParseArguments(args, &options, &error);
    EXPECT_EQ(parsed, options.list ? cli::Parsed::kList : cli::Parsed::kTest) << error;
    std::ostringstream out, status;
    // The third field is where StatusLineOnlyOnATerminal supplies a terminal width. None is
    // supplied here, so the captured standard error holds whole lines only and can be compared
    // exactly.
    const int code = cli::RunInspection(options, {out, status, 0}, nullptr);
    return {code, LinesOf(out.str()), LinesOf(status.str())};
  }

  // Every file below the scratch folder with its bytes.
  std::map<std::string, Bytes> Tree() const {
    std::map<std::string, Bytes> files;
    for (const auto& entry : fs::recursive_directory_iterator(scratch_.path())) {
      if (entry.is_regular_file()) files[entry.path().string()] = ReadFile(entry.path());
    }
    return files;
  }

  ScratchDir scratch_;
  Bytes prg_, chr_, good_ap32_, good_aprg_, cut_short_, past_end_;
};

TEST_F(CliModes, TestNamesWhatFailsAndSumsUp) {
  MakeCard();
  const std::string zip = At("card/sub/set.zip");
  const std::string cut = ": damaged: the PRG stream ends before its end marker";
  // In the order the walk meets them. The later checks pick entries by index: 0, 1 and 4 are
  // damaged, 2 and 3 are not packed.
  const std::vector<std::string> failing = {
      At("card/c_k.nes") + cut,
      At("card/d_k.nes") + ": damaged: its CHR stream length runs past the end",
      At("card/plain.nes") + ": not packed: a plain iNES ROM",
      At("card/readme.nes") + ": not packed: not an iNES ROM",
      zip + ":f_k.nes" + cut,
  };
  const std::map<std::string, Bytes> before = Tree();
  // One worker and eight must give the same lines in the same order, so results cannot be printed
  // simply as the workers finish.
  for (const char* jobs : {"-j1", "-j8"}) {
    const Run run = Cli({"--test", jobs, At("card")});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.lines, failing);
    EXPECT_EQ(run.status_lines, std::vector<std::string>{"quillfold-cli: 3 good, 3 damaged, 2 not packed."});
  }
  // -v names the good ones too, in their places.
  const Run verbose = Cli({"-tv", At("card")});
  EXPECT_EQ(verbose.lines, (std::vector<std::string>{
                               At("card/a_k.nes") + ": good (AP32)",
                               At("card/b_k.nes") + ": good (APRG)",
                               failing[0], failing[1], failing[2], failing[3],
                               zip + ":e_k.nes: good (AP32)",
                               failing[4],
                           }));
  // -q leaves out what is not packed; the summary still counts it.
  const Run quiet = Cli({"-tq", At("card")});
  // Without -v the good ROMs stay unnamed as well, which leaves just the three damaged ones.
  EXPECT_EQ(quiet.lines, (std::vector<std::string>{failing[0], failing[1], failing[4]}));
  EXPECT_EQ(quiet.status_lines, std::vector<std::string>{"quillfold-cli: 3 good, 3 damaged, 2 not packed."});
  EXPECT_EQ(Tree(), before);
}

TEST_F(CliModes, TestExitsZeroUnlessSomethingIsDamagedOrUnreadable) {
  const std::string good = Put("good_k.nes", good_ap32_);
  const std::string plain = Put("plain.nes", MakeRom({.prg_count = 1}));
  const std::string cut = Put("cut_k.nes", cut_short_);
  fs::create_directories(At("empty"));
  struct Case {
    std::vector<std::string> paths;
    int status;
    std::string summary;
  };
  // The unreadable count appears in the summary only when there is something to count: the missing
  // file adds ", 1 unreadable" and the other cases end at the not packed figure. An empty folder
  // is not a failure.
  const Case cases[] = {
      {{good}, 0, "1 good, 0 damaged, 0 not packed."},
      // Files that are not packed ROMs are named, not counted as damaged.
      {{good, plain}, 0, "1 good, 0 damaged, 1 not packed."},
      {{good, cut}, 1, "1 good, 1 damaged, 0 not packed."},
      {{good, At("missing_k.nes")}, 1, "1 good, 0 damaged, 0 not packed, 1 unreadable."},
      {{At("empty")}, 0, "0 good, 0 damaged, 0 not packed."},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"-t"};
    args.insert(args.end(), c.paths.begin(), c.paths.end());
    const Run run = Cli(args);
    EXPECT_EQ(run.status, c.status) << c.summary;
    // Stops the test here if nothing was written, since back() on an empty vector is undefined.
    ASSERT_FALSE(run.status_lines.empty()) << c.summary;
    // Only the last line is compared because other messages may come before the summary, as the
    // empty folder's notice does.
    EXPECT_EQ(run.status_lines.back(), "quillfold-cli: " + c.summary);
  }
  EXPECT_EQ(Cli({"-t", At("empty")}).status_lines.front(), "quillfold-cli: Folder " + At("empty") + " holds no ROM.");
  EXPECT_EQ(Cli({"-t", At("missing_k.nes")}).lines,
            std::vector<std::string>{At("missing_k.nes") + ": cannot be read: No such file or directory"});
}

TEST_F(CliModes, ListGivesLayoutSizesRatioAndATotal) {
  MakeCard();
  const std::map<std::string, Bytes> before = Tree();
  const Run run = Cli({"--list", At("card")});
  // Read from the headers alone: a stream cut short still lists.
  const std::uint64_t packed = 2 * good_ap32_.size() + good_aprg_.size() + 2 * cut_short_.size();
  // Each unpacked ROM counts its 16-byte iNES header along with PRG and CHR. Four AP32 ROMs of
  // 40976 bytes make 163904, and the APRG one adds 262160, for 426064 in all.
  const std::uint64_t unpacked = 4 * (16 + 32768 + 8192) + 16 + 262144;
  const std::string zip = At("card/sub/set.zip");
  // The columns: layout, PRG, CHR and packed sizes, ratio, name.
  const auto row = [](const std::string& layout, const std::string& prg, const std::string& chr, std::uint64_t size,
                      const std::string& shown_ratio, const std::string& name) {
    char text[128];
    std::snprintf(text, sizeof text, "%-6s %10s %10s %10s %7s  ", layout.c_str(), prg.c_str(), chr.c_str(),
                  std::to_string(size).c_str(), shown_ratio.c_str());
    return std::string(text) + name;
  };
  const auto percent = [](std::uint64_t part, std::uint64_t whole) {
    char text[16];
    std::snprintf(text, sizeof text, "%.1f%%", 100.0 * static_cast<double>(part) / static_cast<double>(whole));
    return std::string(text);
  };
  const std::string ap32_ratio = percent(good_ap32_.size(), 16 + 32768 + 8192);
  const std::string cut_ratio = percent(cut_short_.size(), 16 + 32768 + 8192);
  // The total's ratio is the summed packed size over the summed unpacked size, not a mean of the
  // rows. PRG adds up to 4 * 32768 + 262144 = 393216 and CHR to 4 * 8192 = 32768.
  EXPECT_EQ(run.lines, (std::vector<std::string>{
                           "layout        PRG        CHR     packed   ratio  name",
                           row("AP32", "32768", "8192", good_ap32_.size(), ap32_ratio, At("card/a_k.nes")),
                           row("APRG", "262144", "0", good_aprg_.size(), percent(good_aprg_.size(), 16 + 262144),
                               At("card/b_k.nes")),
                           row("AP32", "32768", "8192", cut_short_.size(), cut_ratio, At("card/c_k.nes")),
                           row("AP32", "32768", "8192", good_ap32_.size(), ap32_ratio, zip + ":e_k.nes"),
                           row("AP32", "32768", "8192", cut_short_.size(), cut_ratio, zip + ":f_k.nes"),
                           row("total", "393216", "32768", packed, percent(packed, unpacked), "5 packed ROMs"),
                       }));
  // What is not listed is said on standard error; a damaged header fails the run.
  EXPECT_EQ(run.status_lines, (std::vector<std::string>{
                                  "quillfold-cli: " + At("card/d_k.nes") + ": damaged: its CHR stream length runs past the end",
                                  "quillfold-cli: " + At("card/plain.nes") + ": not packed: a plain iNES ROM",
                                  "quillfold-cli: " + At("card/readme.nes") + ": not packed: not an iNES ROM",
                              }));
  EXPECT_EQ(run.status, 1);
  // A file that is not packed does not fail a listing by itself; the status of 1 above comes from
  // the damaged header of d_k.
  EXPECT_EQ(Cli({"-l", At("card/a_k.nes"), At("card/plain.nes")}).status, 0);
  EXPECT_EQ(Tree(), before);
}

TEST_F(CliModes, JsonGivesTheSameFields) {
  const std::string good = Put("good_k.nes", good_aprg_);
  const std::string cut = Put("cut_k.nes", cut_short_);
  const std::string plain = Put("plain.nes", MakeRom({.prg_count = 1}));
  // Both modes run on the same three files, so the differences are plain to see: the cut ROM is
  // damaged when tested but merely listed when listed, and only a listing adds a fourth object
  // with the totals.
  for (const bool listing : {false, true}) {
    const Run run = Cli({listing ? "--list" : "--test", "--json", good, cut, plain});
    std::vector<nlohmann::json> objects;
    for (const std::string& line : run.lines) objects.push_back(nlohmann::json::parse(line));
    // Must be an ASSERT, as the objects are reached by index below. Each output line is one
    // complete JSON object, in the order the files were given.
    ASSERT_EQ(objects.size(), listing ? 4u : 3u);
    const nlohmann::json& banked = objects[0];
    EXPECT_EQ(banked["input"], good);
    EXPECT_EQ(banked["result"], listing ? "listed" : "good");
    EXPECT_EQ(banked["code"], "");
    EXPECT_EQ(banked["reason"], "");
    EXPECT_EQ(banked["layout"], "APRG");
    EXPECT_EQ(banked["prg_size"], 262144);
    EXPECT_EQ(banked["chr_size"], 0);
    EXPECT_EQ(banked["packed_size"], good_aprg_.size());
    // Here the ratio is a plain fraction of the unpacked size, header included, not the percentage
    // shown in the text table.
    EXPECT_DOUBLE_EQ(banked["ratio"].get<double>(), static_cast<double>(good_aprg_.size()) / (16 + 262144));
    const nlohmann::json& damaged = objects[1];
    EXPECT_EQ(damaged["result"], listing ? "listed" : "damaged");
    EXPECT_EQ(damaged["code"], listing ? "" : "stream-cut-short");
    EXPECT_EQ(damaged["reason"], listing ? "" : "the PRG stream ends before its end marker");
    EXPECT_EQ(damaged["layout"], "AP32");
    EXPECT_EQ(damaged["chr_size"], 8192);
    const nlohmann::json& other = objects[2];
    EXPECT_EQ(other["result"], "not packed");
    EXPECT_EQ(other["code"], "not-packed");
    EXPECT_EQ(other["reason"], "a plain iNES ROM");
    // A ROM that is not packed has no layout or ratio, and the fields are present as null rather
    // than left out.
    EXPECT_TRUE(other["layout"].is_null());
    EXPECT_TRUE(other["ratio"].is_null());
    if (listing) {
      const nlohmann::json& total = objects[3];
      // Counts the packed ROMs alone, so the plain one adds nothing to the count or the sizes. The
      // ratio divides by 262160 + 40976 = 303136 bytes.
      EXPECT_EQ(total["total"], 2);
      EXPECT_EQ(total["prg_size"], 262144 + 32768);
      EXPECT_EQ(total["chr_size"], 8192);
      EXPECT_EQ(total["packed_size"], good_aprg_.size() + cut_short_.size());
      EXPECT_DOUBLE_EQ(total["ratio"].get<double>(), static_cast<double>(good_aprg_.size() + cut_short_.size()) /
                                                         (16 + 262144 + 16 + 32768 + 8192));
    } else {
      // The summary still goes to standard error as ordinary text when the results are JSON.
      EXPECT_EQ(run.status_lines.back(), "quillfold-cli: 1 good, 1 damaged, 1 not packed.");
    }
  }
}

TEST_F(CliModes, FilesFromListsWhatToTest) {
  const std::string a = Put("a_k.nes", good_ap32_);
  const std::string b = Put("dir/b_k.nes", cut_short_);
  // Covers a line ending in CR LF, an empty line and a folder. Had the CR stayed on the name or
  // the empty line been taken as a path, the summary below would not show one good ROM and nothing
  // unreadable.
  const std::string text = a + "\r\n\n" + At("dir") + "\n";
  const std::string list = Put("list.txt", Bytes(text.begin(), text.end()));
  const Run run = Cli({"-t", "--files-from", list});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.lines, std::vector<std::string>{b + ": damaged: the PRG stream ends before its end marker"});
  EXPECT_EQ(run.status_lines.back(), "quillfold-cli: 1 good, 1 damaged, 0 not packed.");
}

// On a terminal the status line counts the ROMs looked at, makes way for
// each line and is blanked before the summary; elsewhere there is none.
TEST_F(CliModes, StatusLineOnlyOnATerminal) {
  const std::string good = Put("good_k.nes", good_ap32_);
  const std::string cut = Put("cut_k.nes", cut_short_);
  const std::string summary = "quillfold-cli: 1 good, 1 damaged, 0 not packed.\n";
  // A width of 0 stands for output that is not a terminal, where nothing but the summary may be
  // written; 60 turns the status line on.
  for (const int columns : {0, 60}) {
    std::ostringstream out, status;
    EXPECT_EQ(cli::RunInspection({.test = true, .paths = {good, cut}}, {out, status, [columns] { return columns; }}, nullptr),
              1);
    EXPECT_EQ(out.str(), cut + ": damaged: the PRG stream ends before its end marker\n");
    const std::string text = status.str();
    // Has to hold before the subtraction below, which would wrap around if the text were shorter
    // than the summary.
    ASSERT_TRUE(text.ends_with(summary)) << text;
    const std::string drawn = text.substr(0, text.size() - summary.size());
    if (columns == 0) {
      EXPECT_EQ(drawn, "");
      continue;
    }
    EXPECT_NE(drawn.find("\r1/2  "), std::string::npos) << drawn;
    EXPECT_NE(drawn.find("\r2/2  "), std::string::npos) << drawn;
    EXPECT_EQ(drawn.find('\n'), std::string::npos) << drawn;
    // The drawn text should end in a carriage return, so the search starts one character earlier
    // to find the one before it. For "\r     \r" this leaves five spaces and the final return, and
    // the first character that is not a space is then the last one.
    const std::string last = drawn.substr(drawn.find_last_of('\r', drawn.size() - 2) + 1);
    EXPECT_EQ(last.find_first_not_of(' '), last.size() - 1) << "the status line is not blanked at the end";
  }
}

TEST(CliModeArguments, ModesTakeOnlyTheOptionsThatFitThem) {
  // Messages are compared whole. They give the long name even when the short one was typed, so -o
  // is reported as --output-dir and -q as --quiet.
  const std::pair<std::vector<std::string>, std::string> refused[] = {
      {{"--test", "--list", "a"}, "--test and --list cannot be given together"},
      {{"--unpack", "-t", "a"}, "--unpack and --test cannot be given together"},
      {{"-t", "--trim", "a"}, "--trim does not go with --test"},
      {{"-l", "-o", "out", "a"}, "--output-dir does not go with --list"},
      {{"-t", "--force", "a"}, "--force does not go with --test"},
      {{"-t", "--apack=x", "a"}, "--apack does not go with --test"},
      {{"-l", "--no-verify", "a"}, "--no-verify does not go with --list"},
      {{"-l", "-q", "a"}, "--quiet does not go with --list"},
      {{"-v", "a"}, "--verbose goes only with --test"},
      {{"-lv", "a"}, "--verbose goes only with --test"},
      {{"-t"}, "no ROM given"},
  };
  for (const auto& [args, why] : refused) {
    Options options;
    std::string error;
    EXPECT_EQ(cli::ParseArguments(args, &options, &error), cli::Parsed::kUsageError) << why;
    EXPECT_EQ(error, why);
  }
  // Covers the job count both attached and as a separate word, and a --files-from that stands in
  // for a path, which keeps "no ROM given" from applying.
  const std::vector<std::string> taken[] = {
      {"-t", "a"}, {"--test", "-v", "-q", "-j2", "--json", "a"}, {"-l", "--json", "-j", "3", "a"}, {"-l", "--files-from=x"}};
  for (const std::vector<std::string>& args : taken) {
    Options options;
    std::string error;
    const cli::Parsed parsed = cli::ParseArguments(args, &options, &error);
    EXPECT_EQ(parsed, args[0] == "-l" ? cli::Parsed::kList : cli::Parsed::kTest) << ::testing::PrintToString(args);
    // Exactly one of the two flags may be set after a successful parse.
    EXPECT_NE(options.test, options.list) << ::testing::PrintToString(args);
  }
  const std::string help = cli::UsageText();
  for (const char* shown : {"-t, --test", "-l, --list", "-v, --verbose", "--test|--list"}) {
    EXPECT_NE(help.find(shown), std::string::npos) << shown;
  }
}

#ifndef _WIN32
// The program itself: its exit status and what goes to each stream.
TEST_F(CliModes, ProgramExitsOneForADamagedRom) {
  const std::string good = Put("good_k.nes", good_ap32_);
  const std::string cut = Put("cut_k.nes", cut_short_);
  // Runs the built program with the given words and returns its exit status, or -1 if it did not
  // exit normally, for instance when a signal ended it. Both output files are truncated on each
  // call, so they hold the latest run only.
  const auto run = [&](std::vector<std::string> words) {
    words.insert(words.begin(), QF_CLI_PATH);
    std::vector<char*> argv;
    // The pointers lead into the strings of words, so the program path has to be inserted first; a
    // later insertion could move the strings. The list must end with a null pointer.
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, At("out.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, At("err.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    EXPECT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  EXPECT_EQ(run({"-t", good}), 0);
  EXPECT_EQ(ReadFile(At("out.txt")), Bytes());
  EXPECT_EQ(run({"-t", good, cut}), 1);
  const std::string out = cut + ": damaged: the PRG stream ends before its end marker\n";
  EXPECT_EQ(ReadFile(At("out.txt")), Bytes(out.begin(), out.end()));
  const std::string err = "quillfold-cli: 1 good, 1 damaged, 0 not packed.\n";
  // An exact match also shows that no status line is drawn when standard error is a file.
  EXPECT_EQ(ReadFile(At("err.txt")), Bytes(err.begin(), err.end()));
  // A usage error exits with 2, which keeps it apart from the 1 that reports a damaged ROM.
  EXPECT_EQ(run({"-t", "-l", good}), 2);
}
#endif

}  // namespace
}  // namespace quillfold::testing
