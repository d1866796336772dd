// quillfold-cli on ROM sets as people keep them: zip archives named or found
// in folders, an output folder (subfolders mirrored, inputs only read), the
// options for scripts (--quiet, --json, --files-from) and the summary's count
// of what walks passed over.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include "cli/cli.h"
#include "tests/support/support.h"
#include "tests/support/zip_writer.h"

#ifndef _WIN32
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

namespace quillfold::testing {
namespace {

namespace fs = std::filesystem;
using cli::Options;

class CliSets : public ::testing::Test {
 protected:
  CliSets() : temp_("TEMP", scratch_ / "tmp"), mode_("QF_TEST_APACK", "copy") {
    fs::create_directory(scratch_ / "tmp");
  }

  std::string Put(const std::string& name, const Bytes& data) { return scratch_.Put(name, data); }
  std::string At(const std::string& name) const { return scratch_.At(name); }

  // Runs a batch in process; the log's lines and the summary line.
  struct Run {
    int status;
    std::vector<std::string> lines;
    std::string summary;
  };
  Run Batch(Options options) {
    if (options.apack.empty()) options.apack = TestApackPath();
    std::ostringstream out, status;
    Run run{cli::RunBatch(options, {out, status, 0}, nullptr), {}, status.str()};
    std::istringstream text(out.str());
    for (std::string line; std::getline(text, line);) run.lines.push_back(line);
    return run;
  }

  // Every file below `dir`, by its path from there ("/" between folders), with its bytes.
  static std::map<std::string, Bytes> Tree(const fs::path& dir) {
    std::map<std::string, Bytes> files;
    if (!fs::exists(dir)) return files;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
      if (entry.is_regular_file()) files[entry.path().lexically_relative(dir).generic_string()] = ReadFile(entry.path());
    }
    return files;
  }

  ScratchDir scratch_;
  ScopedEnv temp_;
  ScopedEnv mode_;
};

Bytes Rom(int prg_count, std::uint8_t mark) {
  RomShape shape{.prg_count = prg_count, .chr_count = 1};
  shape.tail[6] = mark;
  return MakeRom(shape);
}

TEST_F(CliSets, ZipsStandForTheirRomsWhereverARomOrFolderIsTaken) {
  Put("set/a.nes", Rom(1, 1));
  Put("set/sub/games.Zip", MakeZip({{"c.nes", Rom(1, 3)}, {"readme.txt", {'h', 'i'}}, {"usa/D.NES", Rom(2, 4)}}));
  Put("set/sub/docs.zip", MakeZip({{"readme.txt", {'h', 'i'}}}));
  ZipItem locked{"locked.nes", Rom(1, 5)};
  locked.flags = 1;
  Put("named.ZIP", MakeZip({{"e.nes", Rom(1, 6)}, locked}));

  const Run run = Batch({.jobs = 2, .paths = {At("set"), At("named.ZIP")}});
  EXPECT_EQ(run.status, 1);  // the encrypted entry
  const std::vector<std::string> expected = {
      "Compressed NES file " + At("set/a_k.nes") + " down to",
      At("set/sub/docs.zip") + " holds no ROM.",
      "Compressed NES file " + At("set/sub/c_k.nes") + " down to",
      "Compressed NES file " + At("set/sub/D_k.nes") + " down to",
      "Compressed NES file " + At("e_k.nes") + " down to",
      "Zip entry is encrypted: it cannot be read without its password.",
      "Unable to pack " + At("named.ZIP") + ":locked.nes",
  };
  ASSERT_EQ(run.lines.size(), expected.size()) << ::testing::PrintToString(run.lines);
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_TRUE(run.lines[i].starts_with(expected[i])) << run.lines[i];
  EXPECT_FALSE(fs::exists(At("locked_k.nes")));

  // The packed bytes of an entry are those of the same ROM packed from a file.
  Put("loose/c.nes", Rom(1, 3));
  ASSERT_EQ(Batch({.paths = {At("loose/c.nes")}}).status, 0);
  EXPECT_EQ(ReadFile(At("set/sub/c_k.nes")), ReadFile(At("loose/c_k.nes")));
}

TEST_F(CliSets, AnEntryAndAFileWritingOneOutputArePackedOnce) {
  Put("set/game.nes", Rom(1, 1));
  Put("set/more.zip", MakeZip({{"game.nes", Rom(2, 2)}, {"roms/game.nes", Rom(3, 3)}}));
  for (const int jobs : {1, 4}) {
    SCOPED_TRACE(jobs);
    fs::remove(At("set/game_k.nes"));
    const Run run = Batch({.jobs = jobs, .paths = {At("set")}});
    ASSERT_EQ(run.lines.size(), 5u) << ::testing::PrintToString(run.lines);
    EXPECT_TRUE(run.lines[0].starts_with("Compressed NES file " + At("set/game_k.nes"))) << run.lines[0];
    EXPECT_EQ(run.lines[1], At("set/game_k.nes") + " was already written from " + At("set/game.nes") + " in this batch.");
    EXPECT_EQ(run.lines[2], "Unable to pack " + At("set/more.zip") + ":game.nes");
    EXPECT_EQ(run.lines[4], "Unable to pack " + At("set/more.zip") + ":roms/game.nes");
    EXPECT_EQ(ReadFile(At("set/game_k.nes"))[4], 1);  // the first one's
  }
}

TEST_F(CliSets, EntriesWhoseNamesDifferInCaseShareAnOutputWhereTheFolderIgnoresCase) {
  Put("probe", {1});
  const bool folds = fs::exists(At("PROBE"));
  const std::string zip = Put("set.zip", MakeZip({{"Game.nes", Rom(1, 1)}, {"GAME.NES", Rom(2, 2)}}));
  for (const std::string& out_dir : {std::string(), At("out")}) {
    SCOPED_TRACE(out_dir);
    const Run run = Batch({.jobs = 2, .output_dir = out_dir, .paths = {zip}});
    const std::string folder = out_dir.empty() ? scratch_.path().string() : out_dir;
    const std::string first = (fs::path(folder) / "Game_k.nes").string();
    if (folds) {
      ASSERT_EQ(run.lines.size(), 3u) << ::testing::PrintToString(run.lines);
      EXPECT_EQ(run.lines[1], (fs::path(folder) / "GAME_k.nes").string() + " was already written from " + zip +
                                  ":Game.nes in this batch.");
      EXPECT_EQ(ReadFile(first)[4], 1);
    } else {
      EXPECT_EQ(run.status, 0) << ::testing::PrintToString(run.lines);
      EXPECT_TRUE(fs::exists(first));
      EXPECT_TRUE(fs::exists(fs::path(folder) / "GAME_k.nes"));
    }
  }
}

TEST_F(CliSets, AnOutputFolderMirrorsNamedFoldersAndTakesTheRestFlat) {
  Put("in/src/top.nes", Rom(1, 1));
  Put("in/src/usa/mid.nes", Rom(1, 2));
  Put("in/src/usa/deep/low.NES", Rom(1, 3));
  Put("in/src/usa/pack.zip", MakeZip({{"inner/zipped.nes", Rom(1, 4)}}));
  Put("in/loose.nes", Rom(1, 5));
  Put("in/loose.zip", MakeZip({{"a/b/flat.nes", Rom(1, 6)}}));
  const fs::path in = scratch_.path() / "in";
  const std::map<std::string, Bytes> source = Tree(in);
  // For anyone but root the tree is read-only too; for root the check below
  // that nothing in it changed is what holds.
  const auto writable = [&](bool on) {
    const fs::perm_options how = on ? fs::perm_options::add : fs::perm_options::remove;
    fs::permissions(in, fs::perms::owner_write, how);
    for (const auto& entry : fs::recursive_directory_iterator(in)) fs::permissions(entry.path(), fs::perms::owner_write, how);
  };
  writable(false);
  struct Restore {
    std::function<void(bool)> writable;
    ~Restore() { writable(true); }
  } restore{writable};
  const ScratchDir card;
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::vector<std::string> written;  // below the output folder
  };
  const Case cases[] = {
      {"a named folder", {"-o", card / "out", At("in/src")},
       {"top_k.nes", "usa/deep/low_k.nes", "usa/mid_k.nes", "usa/zipped_k.nes"}},
      {"named files and an archive", {"--output-dir", card / "out", At("in/loose.nes"), At("in/loose.zip"), At("in/src/usa/mid.nes")},
       {"flat_k.nes", "loose_k.nes", "mid_k.nes"}},
      {"joined, into a folder several levels down", {"--output-dir=" + (card / "a/b/c"), At("in/src/usa/deep")},
       {"low_k.nes"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(card.path() / "out");
    fs::remove_all(card.path() / "a");
    Options options;
    std::string error;
    std::vector<std::string> args = {"--apack", TestApackPath()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ASSERT_EQ(cli::ParseArguments(args, &options, &error), cli::Parsed::kRun) << error;
    const Run run = Batch(options);
    EXPECT_EQ(run.status, 0) << ::testing::PrintToString(run.lines);
    const fs::path dir = std::string(c.what).starts_with("joined") ? card.path() / "a/b/c" : card.path() / "out";
    std::vector<std::string> written;
    for (const auto& [name, bytes] : Tree(dir)) written.push_back(name);
    EXPECT_EQ(written, c.written);
    EXPECT_EQ(Tree(in), source);
  }

  // --unpack takes it too, the packed ROMs being read where they are.
  const std::map<std::string, Bytes> packed = Tree(card.path() / "a");
  const Run unpack = Batch({.unpack = true, .output_dir = card / "plain", .paths = {card / "a"}});
  EXPECT_EQ(unpack.status, 0) << ::testing::PrintToString(unpack.lines);
  const std::map<std::string, Bytes> plain = Tree(card.path() / "plain");
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(plain.begin()->first, "b/c/low_k_u.nes");
  EXPECT_EQ(Slice(plain.begin()->second, 16, 16384 + 8192), Slice(Rom(1, 3), 16, 16384 + 8192));
  EXPECT_EQ(Tree(card.path() / "a"), packed);
}

TEST_F(CliSets, ForceReplacesWhatIsNotOurs) {
  const std::string rom = Put("game.nes", Rom(1, 1));
  const Bytes theirs = {'m', 'i', 'n', 'e'};
  for (const char* force : {"-f", "--force"}) {
    SCOPED_TRACE(force);
    Put("game_k.nes", theirs);
    Options options;
    std::string error;
    ASSERT_EQ(cli::ParseArguments({"--apack", TestApackPath(), rom}, &options, &error), cli::Parsed::kRun);
    const Run kept = Batch(options);
    options = {};
    EXPECT_EQ(kept.status, 1);
    EXPECT_EQ(kept.lines, (std::vector<std::string>{At("game_k.nes") + " exists and is not a packed ROM: it was left as it is.",
                                                    "Unable to pack " + rom}));
    EXPECT_EQ(ReadFile(At("game_k.nes")), theirs);
    ASSERT_EQ(cli::ParseArguments({"--apack", TestApackPath(), force, rom}, &options, &error), cli::Parsed::kRun);
    EXPECT_TRUE(options.force);
    EXPECT_EQ(Batch(options).status, 0);
    EXPECT_NE(ReadFile(At("game_k.nes")), theirs);
  }
}

TEST_F(CliSets, QuietKeepsWarningsRefusalsAndTheSummary) {
  const std::string good = Put("roms/good.nes", Rom(1, 1));
  RomShape odd{.prg_count = 1, .flags6 = 0x50, .extra = 10};
  const std::string warned = Put("roms/odd.nes", MakeRom(odd));
  const std::string bad = Put("roms/bad.nes", Bytes(100, 'x'));
  Put("roms/packed_k.nes", EarlierPackedRom(40, 1));
  Put("empty/readme.txt", {'h', 'i'});
  for (const char* quiet : {"-q", "--quiet"}) {
    SCOPED_TRACE(quiet);
    Options options;
    std::string error;
    ASSERT_EQ(cli::ParseArguments({"--apack", TestApackPath(), "--verify", quiet, At("roms"), At("empty")}, &options, &error),
              cli::Parsed::kRun);
    const Run run = Batch(options);
    EXPECT_EQ(run.status, 1);
    // Every warning and reason names its file, the other lines of which are left out.
    EXPECT_EQ(run.lines,
              (std::vector<std::string>{bad + ": Rom does not begin with NES: it is not an iNES ROM.",
                                        "Unable to pack " + bad,
                                        warned + ": Warning: Rom has 10 bytes after its PRG and CHR data; they are not packed.",
                                        warned + ": Warning: Mapper 5 is unsupported!",
                                        "Folder " + At("empty") + " holds no ROM."}));
    EXPECT_TRUE(run.summary.starts_with("quillfold-cli: 2 packed, 1 refused, 1 skipped (already packed), ")) << run.summary;
    fs::remove(At("roms/good_k.nes"));
    fs::remove(At("roms/odd_k.nes"));
  }
}

TEST_F(CliSets, JsonGivesOneObjectForEachInput) {
  const std::string good = Put("roms/good.nes", Rom(1, 1));
  RomShape odd{.prg_count = 1, .flags6 = 0x50};
  const std::string warned = Put("roms/odd.nes", MakeRom(odd));
  const std::string bad = Put("roms/bad.nes", Bytes(100, 'x'));
  const std::string ours = Put("roms/packed_k.nes", EarlierPackedRom(40, 1));
  const std::string zip = Put("roms/set.zip", MakeZip({{"\x1b[2Jz.nes", Rom(1, 2)}}));
  std::vector<std::string> paths = {At("roms")};
#ifndef _WIN32
  // Names that are not UTF-8, which only POSIX file names can be, and one
  // that is U+FFFD itself: three names, three files.
  for (const char* name : {"caf\xe9.nes", "caf\xe8.nes", "caf\xef\xbf\xbd.nes"}) paths.push_back(Put(name, Rom(1, 3)));
#endif

  const Run run = Batch({.json = true, .paths = paths});
  EXPECT_EQ(run.status, 1);
  std::vector<nlohmann::json> objects;
  for (const std::string& line : run.lines) objects.push_back(nlohmann::json::parse(line));
  ASSERT_EQ(objects.size(), 4u + paths.size()) << ::testing::PrintToString(run.lines);
  const auto find = [&](const std::string& input) {
    for (const nlohmann::json& o : objects) {
      if (o["input"] == input) return o;
    }
    ADD_FAILURE() << "no object for " << input;
    return nlohmann::json();
  };
  const nlohmann::json packed = find(good);
  EXPECT_EQ(packed["result"], "packed");
  EXPECT_EQ(packed["output"], At("roms/good_k.nes"));
  EXPECT_EQ(packed["bytes_in"], Rom(1, 1).size());
  EXPECT_EQ(packed["bytes_out"], fs::file_size(At("roms/good_k.nes")));
  EXPECT_EQ(packed["warnings"], nlohmann::json::array());
  EXPECT_EQ(packed["reason"], "");
  EXPECT_EQ(packed["diagnostics"], nlohmann::json::array());
  EXPECT_EQ(find(warned)["warnings"], nlohmann::json::array({"Warning: Mapper 5 is unsupported!"}));
  // Each warning and reason also with its severity and its code, in order.
  EXPECT_EQ(find(warned)["diagnostics"],
            nlohmann::json::parse(R"([{"severity": "warning", "code": "mapper-unsupported",
                                       "text": "Warning: Mapper 5 is unsupported!"}])"));
  const nlohmann::json refused = find(bad);
  EXPECT_EQ(refused["result"], "refused");
  EXPECT_EQ(refused["reason"], "Rom does not begin with NES: it is not an iNES ROM.");
  EXPECT_EQ(refused["diagnostics"],
            nlohmann::json::parse(R"([{"severity": "error", "code": "not-ines",
                                       "text": "Rom does not begin with NES: it is not an iNES ROM."}])"));
  EXPECT_EQ(refused["bytes_out"], 0);
  const nlohmann::json skipped = find(ours);
  EXPECT_EQ(skipped["result"], "skipped");
  EXPECT_EQ(skipped["reason"], "already packed");
  // Control characters arrive escaped by JSON, bytes that are not UTF-8 as U+FFFD.
  EXPECT_EQ(find(zip + ":\x1b[2Jz.nes")["result"], "packed");
#ifndef _WIN32
  // Each keeps "input" as the log's text with U+FFFD for bytes that are not
  // UTF-8, and a name that is not UTF-8 also comes whole, as the plain log
  // prints it.
  const std::vector<nlohmann::json> names(objects.end() - 3, objects.end());
  for (const nlohmann::json& o : names) EXPECT_EQ(o["input"], At("caf") + "\xEF\xBF\xBD.nes");
  EXPECT_EQ(names[0]["input_escaped"], At("caf") + "\\xe9.nes");
  EXPECT_EQ(names[0]["output_escaped"], At("caf") + "\\xe9_k.nes");
  EXPECT_EQ(names[1]["input_escaped"], At("caf") + "\\xe8.nes");
  EXPECT_FALSE(names[2].contains("input_escaped")) << "U+FFFD is a name of its own";
  for (const nlohmann::json& o : names) EXPECT_EQ(o["result"], "packed");
#endif
  for (const std::string& line : run.lines) EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
}

TEST_F(CliSets, JsonSaysWhichPackWasStopped) {
  const ScopedEnv hang("QF_TEST_APACK", "hang");
  const std::string rom = Put("slow.nes", Rom(1, 1));
  std::atomic<bool> cancel{false};
  std::ostringstream out, status;
  std::thread stopper([&] {
    // Once the compressor has started, its private folder is there.
    for (int i = 0; i < 1000 && fs::is_empty(At("tmp")); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    cancel = true;
  });
  cli::RunBatch({.apack = TestApackPath(), .json = true, .paths = {rom}}, {out, status, 0}, &cancel);
  stopper.join();
  const nlohmann::json result = nlohmann::json::parse(out.str());
  EXPECT_EQ(result["result"], "stopped");
  EXPECT_EQ(result["input"], rom);
}

TEST_F(CliSets, FilesFromTakesOnePathALine) {
  const std::string a = Put("a.nes", Rom(1, 1));
  const std::string b = Put("dir/b.nes", Rom(1, 2));
  const std::string list = Put("list.txt", {});
  const std::string text = a + "\r\n\n" + At("dir") + "\n";
  WriteFile(list, Bytes(text.begin(), text.end()));
  Options options;
  std::string error;
  ASSERT_EQ(cli::ParseArguments({"--apack", TestApackPath(), "--files-from", list}, &options, &error), cli::Parsed::kRun)
      << error;
  const Run run = Batch(options);
  EXPECT_EQ(run.status, 0);
  ASSERT_EQ(run.lines.size(), 2u);
  EXPECT_TRUE(run.lines[0].starts_with("Compressed NES file " + At("a_k.nes")));
  EXPECT_TRUE(run.lines[1].starts_with("Compressed NES file " + At("dir/b_k.nes")));

  // Two lists: both are read, in the order given, after the paths named.
  const std::string second = Put("second.txt", {});
  const std::string second_text = At("c.nes") + "\n";
  WriteFile(second, Bytes(second_text.begin(), second_text.end()));
  Put("c.nes", Rom(1, 3));
  const std::string named = Put("named.nes", Rom(1, 4));
  for (const char* name : {"a_k.nes", "dir/b_k.nes"}) fs::remove(At(name));
  Options two_lists;
  ASSERT_EQ(cli::ParseArguments({"--apack", TestApackPath(), "--files-from", second, "--files-from=" + list, named},
                                &two_lists, &error),
            cli::Parsed::kRun)
      << error;
  const Run both = Batch(two_lists);
  EXPECT_EQ(both.status, 0);
  ASSERT_EQ(both.lines.size(), 4u);
  EXPECT_TRUE(both.lines[0].starts_with("Compressed NES file " + At("named_k.nes")));
  EXPECT_TRUE(both.lines[1].starts_with("Compressed NES file " + At("c_k.nes")));
  EXPECT_TRUE(both.lines[2].starts_with("Compressed NES file " + At("a_k.nes")));
  EXPECT_TRUE(both.lines[3].starts_with("Compressed NES file " + At("dir/b_k.nes")));

  std::istringstream lines("x\r\n\r\ny z\n\n");
  EXPECT_EQ(cli::ReadPathList(lines), (std::vector<std::string>{"x", "y z"}));
  // A list that cannot be read is an error, not an empty list.
  fs::create_directory(At("folder"));
  for (const std::string& unreadable : {At("missing.txt"), At("folder")}) {
    const Run refused = Batch({.files_from = {unreadable}});
    EXPECT_EQ(refused.status, 2) << unreadable;
    EXPECT_TRUE(refused.lines.empty());
    EXPECT_EQ(refused.summary.rfind("quillfold-cli: cannot read the list of files " + unreadable + ": ", 0), 0u)
        << refused.summary;
  }
  EXPECT_EQ(cli::ParseArguments({"--files-from="}, &options, &error), cli::Parsed::kUsageError);
}

#ifndef _WIN32
TEST_F(CliSets, FilesFromReadsStandardInputForADash) {
  const std::string a = Put("a.nes", Rom(1, 1));
  const std::string list = Put("list.txt", Bytes(a.begin(), a.end()));
  std::vector<std::string> words = {QF_CLI_PATH, "--apack", TestApackPath(), "--files-from", "-"};
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, list.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(fs::exists(At("a_k.nes")));

  // Standard input closed: an error, as a list that is not there is.
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclose(&actions, STDIN_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << status;
}
#endif

}  // namespace
}  // namespace quillfold::testing
