// The batch driver: one result line per file in drop order, reasons before
// results, drops that arrive while a batch runs, folders, inputs that share an
// output, absolute paths, and several packs at once.
#include <gtest/gtest.h>

#include <new>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>

#include "engine/claims.h"
#include "tests/engine/fixture.h"

#ifdef _WIN32
#define NOGDI
#include <windows.h>
#ifndef SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE
#define SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE 0x2
#endif
#else
#include <sys/wait.h>

#include <cerrno>
#endif

namespace quillfold::testing {
namespace {

namespace fs = std::filesystem;

class Batch : public PackTest {
 protected:
  Bytes Tiny() { return Bytes(31, 0); }

  // A path inside the scratch folder, from its parts, as the system spells it.
  std::string At(std::initializer_list<const char*> parts) const {
    fs::path path = scratch_.path();
    for (const char* part : parts) path /= part;
    return path.make_preferred().string();
  }

  // Writes a ROM at `parts` (making its folders) and returns its path.
  std::string Put(std::initializer_list<const char*> parts, const Bytes& rom) {
    const std::string path = At(parts);
    fs::create_directories(fs::path(path).parent_path());
    WriteFile(path, rom);
    return path;
  }

  // The lines a drop of `files` adds to the log.
  std::vector<std::string> Drop(const std::vector<std::string>& files, BatchDriver::Options options = {}) {
    options.enter_program_dir = false;
    const std::size_t before = lines().size();
    BatchDriver driver(log_, *context_, std::move(options));
    driver.Form_OLEDragDrop(files);
    return std::vector<std::string>(lines().begin() + static_cast<std::ptrdiff_t>(before), lines().end());
  }
};

// The text of a result line up to its size, and the lines with sizes cut off.
std::vector<std::string> WithoutSizes(std::vector<std::string> lines) {
  for (std::string& line : lines) {
    if (const std::size_t at = line.find(" down to "); at != std::string::npos) line.resize(at);
  }
  return lines;
}

// Makes `link` a symbolic link to the folder `target`. False only where the
// system does not let this process make one that leads into the folder
// (Windows without the right, Wine), and then no link is left.
bool LinkFolder(const fs::path& target, const fs::path& link) {
  std::error_code error;
  fs::create_directory_symlink(target, link, error);
#ifdef _WIN32
  if (error && CreateSymbolicLinkW(link.c_str(), target.c_str(),
                                   SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) == 0) {
    return false;
  }
  if (!fs::is_directory(link, error)) {
    fs::remove(link, error);
    return false;
  }
#else
  if (error) throw fs::filesystem_error("cannot make a folder link", target, link, error);
#endif
  return true;
}

// Restores the current folder when the test ends.
struct KeepCurrentFolder {
  fs::path folder = fs::current_path();
  ~KeepCurrentFolder() { fs::current_path(folder); }
};

TEST_F(Batch, LogsOneResultLinePerFileInDropOrder) {
  const std::string good = PutRom(MakeRom({.prg_count = 1}), "a.b.nes");
  const std::string bad = PutRom(Tiny(), "bad.nes");
  const std::string refused = PutRom(MakeRom({.prg_count = 17}), "big.nes");
  BatchDriver driver(log_, *context_, {.enter_program_dir = false});

  driver.Form_OLEDragDrop({good, bad, refused});

  const std::string size = std::to_string(fs::file_size(scratch_ / "a.b_k.nes"));
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "Compressed NES file " + (scratch_ / "a.b_k.nes") + " down to " + size + " bytes.",
                         "Unable to pack " + bad,
                         "Rom has more than 256k of PRG ROM.  Don't even think about it.",
                         "Unable to pack " + refused,
                     }));
  EXPECT_EQ(log_.text().substr(log_.text().size() - 2), "\r\n");
}

TEST_F(Batch, EmptyDropLogsNothing) {
  BatchDriver driver(log_, *context_, {.enter_program_dir = false});
  driver.Form_OLEDragDrop({});
  EXPECT_TRUE(log_.text().empty());
}

TEST_F(Batch, DropDuringAPackIsQueuedAndPackedAfterIt) {
  SetMode("slow:200");
  const std::string first = PutRom(MakeRom({.prg_count = 1}), "first.nes");
  const std::string second = PutRom(MakeRom({.prg_count = 1}), "second.nes");
  const std::string late = PutRom(MakeRom({.prg_count = 1}), "late.nes");
  std::unique_ptr<BatchDriver> driver;
  bool dropped = false;
  std::size_t lines_when_dropped = 0;
  ResetRunner({.service_events = [&] {
    if (dropped) return;
    dropped = true;
    lines_when_dropped = lines().size();
    EXPECT_TRUE(driver->running());
    driver->Form_OLEDragDrop({late});  // only queues
    EXPECT_EQ(driver->queued(), 2u);
  }});
  driver = std::make_unique<BatchDriver>(log_, *context_, BatchDriver::Options{.enter_program_dir = false});

  driver->Form_OLEDragDrop({first, second});

  EXPECT_TRUE(dropped);
  EXPECT_EQ(lines_when_dropped, 0u);
  ASSERT_EQ(lines().size(), 3u);
  EXPECT_TRUE(lines()[0].starts_with("Compressed NES file " + (scratch_ / "first_k.nes")));
  EXPECT_TRUE(lines()[1].starts_with("Compressed NES file " + (scratch_ / "second_k.nes")));
  EXPECT_TRUE(lines()[2].starts_with("Compressed NES file " + (scratch_ / "late_k.nes")));
  EXPECT_FALSE(driver->running());
}

// A cancel ends the running compressor; that file and every one after it are
// logged and counted as stopped, not as refused.
TEST_F(Batch, CancelEndsTheCompressorAndStopsTheRest) {
  SetMode("hang");
  std::atomic<bool> cancel{false};
  ResetRunner({.service_events = [&] { cancel = true; }, .cancel = &cancel});
  const std::string first = PutRom(MakeRom({.prg_count = 1}), "first.nes");
  const std::string second = PutRom(MakeRom({.prg_count = 1}), "second.nes");
  BatchDriver driver(log_, *context_, {.enter_program_dir = false});

  driver.Form_OLEDragDrop({first, second});

  EXPECT_EQ(lines(), (std::vector<std::string>{"Stopped before " + first + " was packed.",
                                               "Stopped before " + second + " was packed."}));
  EXPECT_FALSE(fs::exists(scratch_ / "first_k.nes"));
  EXPECT_EQ(driver.progress().stopped, 2u);
  EXPECT_EQ(driver.progress().refused, 0u);
}

TEST_F(Batch, EntersTheProgramFolderForEachDrop) {
  const fs::path before = fs::current_path();
  fs::current_path(scratch_.path());
  BatchDriver driver(log_, *context_);
  driver.Form_OLEDragDrop({});
  EXPECT_EQ(fs::canonical(fs::current_path()), fs::canonical(runner::ProgramDirectory()));
  fs::current_path(before);
}

TEST_F(Batch, PathsAreMadeAbsoluteBeforeTheProgramFolderIsEntered) {
  // Relative paths name files in the folder current at the drop; entering the
  // program's folder afterwards, and again for a later drop while packs run,
  // changes nothing for them.
  for (const int jobs : {1, 3}) {
    SCOPED_TRACE(jobs);
    fs::remove_all(scratch_ / "in");
    Put({"in", "one.nes"}, MakeRom({.prg_count = 1}));
    Put({"in", "sub", "two.nes"}, MakeRom({.prg_count = 2}));
    const std::string late = Put({"in", "late.nes"}, MakeRom({.prg_count = 1}));
    const KeepCurrentFolder keep;
    fs::current_path(scratch_ / "in");
    std::unique_ptr<BatchDriver> driver;
    bool dropped = false;
    ResetRunner({.service_events = [&] {
      if (std::exchange(dropped, true)) return;
      driver->Form_OLEDragDrop({late});
    }});
    driver = std::make_unique<BatchDriver>(log_, *context_, BatchDriver::Options{.jobs = jobs});
    const std::size_t before = lines().size();

    driver->Form_OLEDragDrop({"one.nes", std::string(".") + static_cast<char>(fs::path::preferred_separator) +
                                             "sub" + static_cast<char>(fs::path::preferred_separator) + "two.nes"});

    EXPECT_EQ(fs::canonical(fs::current_path()), fs::canonical(runner::ProgramDirectory()));
    EXPECT_EQ(WithoutSizes({lines().begin() + static_cast<std::ptrdiff_t>(before), lines().end()}),
              (std::vector<std::string>{"Compressed NES file " + At({"in", "one_k.nes"}),
                                        "Compressed NES file " + At({"in", "sub", "two_k.nes"}),
                                        "Compressed NES file " + At({"in", "late_k.nes"})}));
    EXPECT_TRUE(fs::exists(At({"in", "sub", "two_k.nes"})));
  }
}

// "." parts go, and a ".." part goes with the real folder before it; after a
// link or a missing name it stays, since there it leads elsewhere.
TEST_F(Batch, AbsolutePathTidiesDotsAndDotDotsThatLeadWhereTheyRead) {
  const char sep = static_cast<char>(fs::path::preferred_separator);
  const auto join = [&](std::initializer_list<std::string> parts) {
    std::string text = scratch_.path().string();
    for (const std::string& part : parts) text += sep + part;
    return text;
  };
  fs::create_directories(scratch_.path() / "a" / "b");
  fs::create_directories(scratch_.path() / "far" / "deep");
  EXPECT_EQ(AbsolutePath(join({"a", ".", "b", "..", "c"})), join({"a", "c"}));
  EXPECT_EQ(AbsolutePath(join({".", "a", "b", "..", "..", "a", "c.nes"})), join({"a", "c.nes"}));
  {
    const KeepCurrentFolder keep;
    fs::current_path(scratch_.path() / "a" / "b");
    EXPECT_EQ(AbsolutePath(std::string("..") + sep + "c.nes"), join({"a", "c.nes"}));
  }
#ifndef _WIN32
  EXPECT_EQ(AbsolutePath("/../x"), "/x");
  // Through a link, ".." is the parent of where the link leads.
  ASSERT_TRUE(LinkFolder(scratch_.path() / "far" / "deep", scratch_.path() / "a" / "link"));
  EXPECT_EQ(AbsolutePath(join({"a", "link", "..", "c"})), join({"a", "link", "..", "c"}));
  EXPECT_EQ(AbsolutePath(join({"a", "link", "..", "..", "c"})), join({"a", "link", "..", "..", "c"}));
  EXPECT_EQ(AbsolutePath(join({"a", "missing", "..", "c"})), join({"a", "missing", "..", "c"}));
#endif
}

TEST_F(Batch, FailedChangeOfFolderIsLoggedAndTheDropGoesOn) {
  const std::string missing = At({"no such folder"});
  const std::string rom = PutRom(MakeRom({.prg_count = 1}), "game.nes");
  BatchDriver driver(log_, *context_, {.program_dir = missing});

  driver.Form_OLEDragDrop({rom});

  ASSERT_EQ(lines().size(), 2u);
  EXPECT_TRUE(lines()[0].starts_with("Unable to enter the program's folder " + missing + ": ")) << lines()[0];
  EXPECT_GT(lines()[0].size(), ("Unable to enter the program's folder " + missing + ": ").size());
  EXPECT_TRUE(lines()[1].starts_with("Compressed NES file " + At({"game_k.nes"}))) << lines()[1];
}

// A collection: ROMs in nested folders, names in every case, a packed ROM of
// ours and what an unpack writes, plain ROMs whose names look like our
// outputs, other files, an empty folder, a link to a folder outside and two
// links that lead back up the tree (none of them followed).
class BatchFolders : public Batch {
 protected:
  BatchFolders() {
    for (const auto& [parts, rom] : std::vector<std::pair<std::vector<const char*>, Bytes>>{
             {{"col", "b.nes"}, MakeRom({.prg_count = 1})},
             {{"col", "A.NES"}, MakeRom({.prg_count = 2})},
             {{"col", "notes.txt"}, Bytes(100, 'x')},
             {{"col", "x_u.nes"}, MakeRom({.prg_count = 1})},
             {{"col", "x_k_u.nes"}, MakeRom({.prg_count = 1})},
             {{"col", "sub", "c.Nes"}, MakeRom({.prg_count = 1, .chr_count = 1})},
             {{"col", "sub", "old_K.NES"}, EarlierPackedRom(40, 'k')},
             {{"col", "sub", "plain_k.nes"}, MakeRom({.prg_count = 1})},
             {{"col", "sub", "deeper", "d.nes"}, MakeRom({.prg_count = 3})},
             {{"other", "e.nes"}, MakeRom({.prg_count = 1})},
         }) {
      fs::path path = scratch_.path();
      for (const char* part : parts) path /= part;
      fs::create_directories(path.parent_path());
      WriteFile(path, rom);
    }
    fs::create_directories(scratch_.path() / "col" / "empty");
    // On POSIX all three are made; elsewhere none or all, as the system allows.
    links_ = LinkFolder(scratch_.path() / "other", scratch_.path() / "col" / "link") &&
             LinkFolder(scratch_.path() / "col", scratch_.path() / "col" / "loop") &&
             LinkFolder(fs::path("..") / "..", scratch_.path() / "col" / "sub" / "deeper" / "up");
    if (!links_) {
      for (const fs::path& link : {scratch_.path() / "col" / "link", scratch_.path() / "col" / "loop"}) {
        fs::remove(link);
      }
    }
  }

  // The ROMs of the collection, in the order a drop of "col" packs them.
  std::vector<std::string> Roms() const {
    return {At({"col", "A.NES"}),           At({"col", "b.nes"}),
            At({"col", "sub", "c.Nes"}),    At({"col", "sub", "deeper", "d.nes"}),
            At({"col", "sub", "plain_k.nes"}), At({"col", "x_u.nes"})};
  }

  bool links_ = false;

  // Every regular file under the scratch folder, with its bytes.
  std::map<std::string, Bytes> Files() const {
    std::map<std::string, Bytes> files;
    for (const auto& entry : fs::recursive_directory_iterator(scratch_.path())) {
      if (entry.is_regular_file() && !entry.is_symlink()) files[entry.path().string()] = ReadFile(entry.path());
    }
    return files;
  }
};

TEST_F(BatchFolders, FilesInFolderListsEveryRomOnceInSortedOrder) {
  const FolderContents contents = FilesInFolder(At({"col"}), WalkRules{.skip_packed = true});
  EXPECT_EQ(contents.files, Roms());
  EXPECT_EQ(contents.skipped, std::vector<std::string>{At({"col", "sub", "old_K.NES"})});
  EXPECT_TRUE(contents.problems.empty());

  const FolderContents packed = FilesInFolder(At({"col"}), IsPackedRomName);
  EXPECT_EQ(packed.files, (std::vector<std::string>{At({"col", "sub", "old_K.NES"}), At({"col", "sub", "plain_k.nes"})}));

  // A named folder may itself be a link; links inside a walk are not followed.
  if (links_) {
    EXPECT_EQ(FilesInFolder(At({"col", "link"})).files, std::vector<std::string>{At({"col", "link", "e.nes"})});
  }
}

TEST_F(BatchFolders, NamesAFolderTakes) {
  struct Case {
    const char* name;
    bool rom;
    bool packed;
  };
  const Case cases[] = {
      {"game.nes", true, false},    {"GAME.NES", true, false},   {"a.b.nEs", true, false},
      {"game_k.nes", true, true},   {"game_K.NES", true, true},  {"game_u.nes", true, false},
      {"game_k_u.nes", false, false}, {"GAME_K_U.NES", false, false},
      {"game.nes.txt", false, false}, {"nes", false, false},     {"_k.nes", true, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsRomToPack(c.name), c.rom) << c.name;
    EXPECT_EQ(IsPackedRomName(c.name), c.packed) << c.name;
  }
}

TEST_F(BatchFolders, DroppedFolderPacksEachRomBesideItAndNeverItsOutputs) {
  for (const int jobs : {1, 4}) {
    SCOPED_TRACE(jobs);
    std::vector<std::string> expected;
    for (const std::string& rom : Roms()) expected.push_back("Compressed NES file " + OutputPath(rom));

    EXPECT_EQ(WithoutSizes(Drop({At({"col"})}, {.jobs = jobs})), expected);
    const std::map<std::string, Bytes> after_first = Files();
    for (const std::string& rom : Roms()) EXPECT_TRUE(after_first.contains(fs::canonical(OutputPath(rom)).string()));

    // Dropped again, the folder holds its outputs too: being packed ROMs,
    // they are passed over, and the ROMs are packed into the same files,
    // byte for byte.
    BatchProgress progress;
    EXPECT_EQ(WithoutSizes(Drop({At({"col"})}, {.jobs = jobs, .on_progress = [&](const BatchProgress& p) { progress = p; }})),
              expected);
    EXPECT_EQ(Files(), after_first);
    EXPECT_EQ(progress.skipped, Roms().size() + 1);  // the outputs and old_K.NES
  }
}

TEST_F(BatchFolders, FolderWithoutRomsSaysSo) {
  WriteFile(scratch_.path() / "col" / "empty" / "game_k_u.nes", MakeRom({.prg_count = 1}));
  fs::create_directories(scratch_.path() / "bare");
  for (const int jobs : {1, 4}) {
    SCOPED_TRACE(jobs);
    BatchProgress progress;
    const std::vector<std::string> logged =
        Drop({At({"bare"}), At({"col", "empty"})},
             {.jobs = jobs, .on_progress = [&](const BatchProgress& p) { progress = p; }});
    EXPECT_EQ(logged, (std::vector<std::string>{"Folder " + At({"bare"}) + " holds no ROM.",
                                                "Folder " + At({"col", "empty"}) + " holds no ROM."}));
    EXPECT_EQ(progress.total, 0u);
  }
}

TEST_F(Batch, InputsThatShareAnOutputArePackedOnce) {
  // Files in the scratch folder, by name; ROMs differ in their PRG count so
  // the surviving output tells which one wrote it.
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, Bytes>> files;
    std::vector<std::string> dropped;  // names relative to the scratch folder
    // For each dropped file: 0 packed, 1 refused for an earlier one, 2 fails on its own.
    std::vector<int> fate;
    int prg_count_written;  // header byte 4 of game_k.nes once the batch is done
  };
  const std::string sep(1, static_cast<char>(fs::path::preferred_separator));
  fs::create_directories(scratch_.path() / "sub");
  const bool linked = LinkFolder(scratch_.path(), scratch_.path() / "link");
  const Case all_cases[] = {
      {"one file twice", {{"game.nes", MakeRom({.prg_count = 1})}}, {"game.nes", "game.nes", "game.nes"}, {0, 1, 1}, 1},
      {"through a folder link", {{"game.nes", MakeRom({.prg_count = 1})}}, {"game.nes", "link" + sep + "game.nes"}, {0, 1}, 1},
      {"through ..", {{"game.nes", MakeRom({.prg_count = 1})}}, {"sub" + sep + ".." + sep + "game.nes", "game.nes"}, {0, 1}, 1},
      {"extension in two cases",
       {{"game.nes", MakeRom({.prg_count = 1})}, {"game.NES", MakeRom({.prg_count = 2})}},
       {"game.NES", "game.nes"}, {0, 1}, 2},
      {"without an extension",
       {{"game", MakeRom({.prg_count = 3})}, {"game.nes", MakeRom({.prg_count = 1})}},
       {"game", "game.nes"}, {0, 1}, 3},
      {"the first one fails, the next one writes",
       {{"game", Bytes(20, 0)}, {"game.nes", MakeRom({.prg_count = 1})}, {"game.rom", MakeRom({.prg_count = 2})}},
       {"game", "game.nes", "game.rom"}, {2, 0, 1}, 1},
  };
  for (const Case& c : all_cases) {
    if (!linked && std::string_view(c.name) == "through a folder link") continue;
    SCOPED_TRACE(c.name);
    std::vector<std::string> logs;
    for (const int jobs : {1, 4}) {
      SCOPED_TRACE(jobs);
      for (const char* name : {"game", "game.nes", "game.NES", "game.rom", "game_k.nes"}) fs::remove(scratch_ / name);
      for (const auto& [name, rom] : c.files) WriteFile(scratch_ / name, rom);
      std::vector<std::string> dropped;
      for (const std::string& name : c.dropped) dropped.push_back(scratch_ / name);

      const std::vector<std::string> logged = Drop(dropped, {.jobs = jobs});

      std::vector<std::string> expected;
      std::string writer;
      for (std::size_t i = 0; i < dropped.size(); ++i) {
        const std::string in = AbsolutePath(dropped[i]);
        if (c.fate[i] == 0) {
          writer = in;
          expected.push_back("Compressed NES file " + OutputPath(in));
        } else if (c.fate[i] == 1) {
          expected.push_back(OutputPath(in) + " was already written from " + writer + " in this batch.");
          expected.push_back("Unable to pack " + in);
        } else {
          expected.push_back("Unable to pack " + in);
        }
      }
      EXPECT_EQ(WithoutSizes(logged), expected);
      EXPECT_EQ(ReadFile(scratch_ / "game_k.nes")[4], c.prg_count_written);
      logs.push_back(::testing::PrintToString(logged));
    }
    EXPECT_EQ(logs[0], logs[1]) << "one pack at a time and four at once log differently";
  }
}

TEST_F(Batch, OneFileSpelledInAnotherCaseIsPackedOnceWhereCaseIsIgnored) {
  const std::string rom = PutRom(MakeRom({.prg_count = 1}), "game.nes");
  const std::string other_case = scratch_ / "GAME.NES";
  std::error_code error;
  const bool folds = fs::equivalent(rom, other_case, error);
  for (const int jobs : {1, 4}) {
    SCOPED_TRACE(jobs);
    const std::vector<std::string> logged = WithoutSizes(Drop({rom, other_case}, {.jobs = jobs}));
    ASSERT_GE(logged.size(), 2u);
    EXPECT_EQ(logged[0], "Compressed NES file " + OutputPath(rom));
    if (folds) {
      EXPECT_EQ(logged, (std::vector<std::string>{logged[0],
                                                  OutputPath(other_case) + " was already written from " + rom +
                                                      " in this batch.",
                                                  "Unable to pack " + other_case}));
    } else {
      // Here GAME.NES is another name, of no file.
      EXPECT_EQ(logged.back(), "Unable to pack " + other_case);
      EXPECT_EQ(std::count_if(logged.begin(), logged.end(),
                              [](const std::string& l) { return l.ends_with("in this batch."); }),
                0);
    }
  }
}

TEST_F(Batch, ManyInputsClaimingOneOutputLogAsOneAtATimeWhateverTheJobs) {
  // Each refused in turn (not a ROM), each taking over the output the one
  // before it failed to write; between them a ROM that writes its own, and
  // one that writes the shared output at last, after which the rest are
  // refused naming it. Waiting inputs are asked again as their holder
  // finishes, in their order.
  const std::string bad = PutRom(Bytes(100, 'x'), "same.nes");
  const std::string other = PutRom(MakeRom({.prg_count = 1}), "other.nes");
  // Without an extension: the same output, in any folder, case or not.
  const std::string good = PutRom(MakeRom({.prg_count = 1}), "same");
  std::vector<std::string> dropped;
  for (int i = 0; i < 40; ++i) dropped.push_back(i % 10 == 5 ? other : bad);
  dropped.push_back(good);
  for (int i = 0; i < 20; ++i) dropped.push_back(bad);
  std::vector<std::vector<std::string>> logs;
  for (const int jobs : {1, 4, 16}) {
    SCOPED_TRACE(jobs);
    for (const char* name : {"same_k.nes", "other_k.nes"}) fs::remove(scratch_ / name);
    logs.push_back(WithoutSizes(Drop(dropped, {.jobs = jobs})));
  }
  EXPECT_EQ(logs[1], logs[0]);
  EXPECT_EQ(logs[2], logs[0]);
  EXPECT_EQ(std::count(logs[0].begin(), logs[0].end(), "Unable to pack " + bad), 56);
  EXPECT_EQ(std::count(logs[0].begin(), logs[0].end(),
                       OutputPath(bad) + " was already written from " + good + " in this batch."),
            20);
}

TEST(WrittenFiles, KnowAWrittenOutputByTheFileItIsNotItsName) {
  const ScratchDir scratch;
  const std::string a = scratch / "a_k.nes";
  const std::string b = scratch / "b_k.nes";
  WrittenFiles written;
  int writes = 0;
  const auto write = [&](const std::string& path) {
    return [&writes, path] {
      ++writes;
      WriteFile(path, Bytes(20, 1));
      return true;
    };
  };
  EXPECT_EQ(written.WriteOnce(a, "a.nes", 1, write(a)), std::nullopt);
  EXPECT_EQ(writes, 1);
  // Another name of the same file: what a folder that ignores case makes of
  // "A_k.nes", here a hard link.
  fs::create_hard_link(a, b);
  EXPECT_EQ(written.WriterOf(b, 1), "a.nes");
  EXPECT_EQ(written.WriterOf(b, 2), std::nullopt) << "a later drop is the user asking again";
  EXPECT_EQ(written.WriteOnce(b, "b.nes", 1, write(b)), "a.nes");
  EXPECT_EQ(writes, 1) << "written twice";
  // A failed write records nothing; a name that is no file yet is free.
  EXPECT_EQ(written.WriteOnce(scratch / "c_k.nes", "c.nes", 1, [] { return false; }), std::nullopt);
  EXPECT_EQ(written.WriterOf(scratch / "c_k.nes", 1), std::nullopt);
  written.Clear();
  EXPECT_EQ(written.WriterOf(a, 1), std::nullopt);
}

TEST_F(Batch, HardLinkedInputsWithTheirOwnOutputsArePackedBoth) {
  const std::string rom = PutRom(MakeRom({.prg_count = 1}), "a.nes");
  fs::create_hard_link(rom, scratch_ / "b.nes");
  EXPECT_EQ(WithoutSizes(Drop({rom, scratch_ / "b.nes"}, {.jobs = 2})),
            (std::vector<std::string>{"Compressed NES file " + (scratch_ / "a_k.nes"),
                                      "Compressed NES file " + (scratch_ / "b_k.nes")}));
}

// A drop of everything the engine meets, packed one at a time in one folder
// and four at once in another, the first file of the second run held back
// until the fourth has finished.
TEST_F(Batch, SeveralPacksAtOnceWriteAndLogWhatOneAtATimeDoes) {
  const auto make = [&](const char* root) {
    fs::create_directories(scratch_.path() / root / "set" / "sub");
    fs::create_directories(scratch_.path() / root / "nothing");
    const auto put = [&](std::initializer_list<const char*> parts, const Bytes& rom) {
      fs::path path = scratch_.path() / root;
      for (const char* part : parts) path /= part;
      WriteFile(path, rom);
      return path.make_preferred().string();
    };
    return std::vector<std::string>{
        put({"first.nes"}, MakeRom({.prg_count = 2, .chr_count = 2})),
        put({"tiny.nes"}, Tiny()),
        put({"big.nes"}, MakeRom({.prg_count = 17})),
        put({"fourth.nes"}, MakeRom({.prg_count = 1})),
        put({"banked.nes"}, MakeRom({.prg_count = 16})),
        put({"capped.nes"}, MakeRom({.prg_count = 1, .chr_count = 17})),
        (put({"set", "b.nes"}, MakeRom({.prg_count = 3})), put({"set", "sub", "a.nes"}, MakeRom({.prg_count = 4})),
         (scratch_.path() / root / "set").make_preferred().string()),
        (scratch_.path() / root / "nothing").make_preferred().string(),
        put({"first.nes"}, MakeRom({.prg_count = 2, .chr_count = 2})),
        put({"last.nes"}, MakeRom({.prg_count = 5, .chr_count = 1})),
    };
  };
  const std::vector<std::string> serial = make("serial");
  const std::vector<std::string> concurrent = make("concurrent");

  std::mutex mutex;
  std::condition_variable fourth_done;
  bool fourth_finished = false;
  std::vector<std::string> finish_order;
  FileTask held_back;
  held_back.run = [&](const BatchItem& item, PackContext& context) {
    const std::string& in = item.path;
    if (in == concurrent[0]) {
      std::unique_lock lock(mutex);
      // Bounded only so that a fault fails the test instead of hanging it.
      EXPECT_TRUE(fourth_done.wait_for(lock, std::chrono::seconds(60), [&] { return fourth_finished; }));
    }
    Outcome outcome = PackItem(item, context);
    const std::lock_guard lock(mutex);
    finish_order.push_back(in);
    if (in == concurrent[3]) {
      fourth_finished = true;
      fourth_done.notify_all();
    }
    return outcome;
  };

  const std::vector<std::string> one = Drop(serial);
  const std::vector<std::string> four = Drop(concurrent, {.jobs = 4, .task = held_back});

  ASSERT_GE(finish_order.size(), 4u);
  EXPECT_LT(std::find(finish_order.begin(), finish_order.end(), concurrent[3]),
            std::find(finish_order.begin(), finish_order.end(), concurrent[0]));
  std::vector<std::string> renamed = one;
  const std::string from = (scratch_.path() / "serial").make_preferred().string();
  const std::string to = (scratch_.path() / "concurrent").make_preferred().string();
  for (std::string& line : renamed) {
    for (std::size_t at = line.find(from); at != std::string::npos; at = line.find(from, at + to.size())) {
      line.replace(at, from.size(), to);
    }
  }
  EXPECT_EQ(four, renamed);
  EXPECT_GE(one.size(), 12u);

  std::size_t compared = 0;
  for (const auto& entry : fs::recursive_directory_iterator(scratch_.path() / "serial")) {
    if (!entry.is_regular_file()) continue;
    const fs::path twin = scratch_.path() / "concurrent" / fs::relative(entry.path(), scratch_.path() / "serial");
    EXPECT_EQ(ReadFile(entry.path()), ReadFile(twin)) << twin;
    ++compared;
  }
  EXPECT_EQ(compared, 9u + 7u);  // nine ROMs, seven of them packed
  // The workers' folders are gone; the one-at-a-time run's goes with its runner.
  ResetRunner();
  EXPECT_TRUE(fs::is_empty(temp_dir())) << "a work folder was left";
}

TEST_F(Batch, ProgressCountsFilesAndBytesInDropOrder) {
  const std::string a = PutRom(MakeRom({.prg_count = 1}), "a.nes");
  const std::string bad = PutRom(Tiny(), "bad.nes");
  const std::string b = PutRom(MakeRom({.prg_count = 2, .chr_count = 1}), "b.nes");
  for (const int jobs : {1, 3}) {
    SCOPED_TRACE(jobs);
    std::vector<BatchProgress> seen;
    Drop({a, bad, b}, {.jobs = jobs, .on_progress = [&](const BatchProgress& p) { seen.push_back(p); }});
    ASSERT_FALSE(seen.empty());
    const BatchProgress& last = seen.back();
    EXPECT_EQ(last.total, 3u);
    EXPECT_EQ(last.done, 3u);
    EXPECT_EQ(last.packed, 2u);
    EXPECT_EQ(last.refused, 1u);
    EXPECT_EQ(last.raw_bytes, static_cast<std::int64_t>(fs::file_size(a) + fs::file_size(b)));
    EXPECT_EQ(last.packed_bytes, static_cast<std::int64_t>(fs::file_size(scratch_ / "a_k.nes") +
                                                            fs::file_size(scratch_ / "b_k.nes")));
    EXPECT_TRUE(last.current.empty());
    for (const std::string& file : {a, b}) {
      EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [&](const BatchProgress& p) { return p.current == file; }))
          << file << " was never shown as started";
    }
    for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_GE(seen[i].done, seen[i - 1].done);
  }
}

TEST_F(Batch, DropWhileSeveralPacksRunIsQueuedAndLoggedInOrder) {
  // The late drop names a ROM of the running drop again: the user asks for it
  // once more, so it is packed again, once the earlier pack of it has ended
  // (never beside it), where the same ROM named twice in one drop is not.
  // Each compressor run lasts long enough to be seen running, however fast
  // the compressor: the late drop comes while the runner waits on one.
  SetMode("slow:50");
  for (const int jobs : {1, 3}) {
    SCOPED_TRACE(jobs);
    const std::string first = PutRom(MakeRom({.prg_count = 1}), "first.nes");
    const std::string second = PutRom(MakeRom({.prg_count = 2}), "second.nes");
    const std::string late = PutRom(MakeRom({.prg_count = 1}), "late.nes");
    std::filesystem::remove(scratch_ / "first_k.nes");
    const std::size_t logged_before = lines().size();
    std::unique_ptr<BatchDriver> driver;
    bool dropped = false;
    ResetRunner({.service_events = [&] {
      if (std::exchange(dropped, true)) return;
      EXPECT_TRUE(driver->running());
      const std::size_t waiting = driver->queued();
      driver->Form_OLEDragDrop({late, first, late});  // only queues
      EXPECT_EQ(driver->queued(), waiting + 3);
    }});
    int starts_of_first = 0;
    bool first_written_before_again = false;
    std::string current;
    driver = std::make_unique<BatchDriver>(
        log_, *context_, BatchDriver::Options{.enter_program_dir = false,
                                        .jobs = jobs,
                                        .on_progress = [&](const BatchProgress& progress) {
                                          if (progress.current == current) return;
                                          current = progress.current;
                                          if (current != first || ++starts_of_first != 2) return;
                                          first_written_before_again = fs::exists(scratch_ / "first_k.nes");
                                        }});

    driver->Form_OLEDragDrop({first, second});

    EXPECT_TRUE(dropped);
    EXPECT_EQ(WithoutSizes(std::vector<std::string>(lines().begin() + static_cast<std::ptrdiff_t>(logged_before),
                                                     lines().end())),
              (std::vector<std::string>{"Compressed NES file " + (scratch_ / "first_k.nes"),
                                        "Compressed NES file " + (scratch_ / "second_k.nes"),
                                        "Compressed NES file " + (scratch_ / "late_k.nes"),
                                        "Compressed NES file " + (scratch_ / "first_k.nes"),
                                        scratch_ / "late_k.nes" + " was already written from " + late +
                                            " in this batch.",
                                        "Unable to pack " + late}));
    EXPECT_EQ(starts_of_first, 2);
    EXPECT_TRUE(first_written_before_again) << "the second pack of first.nes started before the first had ended";
    EXPECT_FALSE(driver->running());
    driver.reset();
  }
}

TEST_F(Batch, CancelEndsEveryRunningCompressorAndLeavesNoWorkFolder) {
  SetMode("hang");
  const fs::path runs = RecordRuns();
  std::atomic<bool> cancel{false};
  bool three_at_once = false;
  // (The time limit only keeps a fault from hanging the test.)
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  ResetRunner({.service_events = [&] {
                 // Once three compressors hang at once, the window is closed.
                 three_at_once = ReadLines(runs).size() >= 3;
                 if (three_at_once || std::chrono::steady_clock::now() > give_up) cancel = true;
               },
               .cancel = &cancel});
  std::vector<std::string> files;
  for (const char* name : {"a.nes", "b.nes", "c.nes", "d.nes", "e.nes"}) {
    files.push_back(PutRom(MakeRom({.prg_count = 1}), name));
  }

  const std::vector<std::string> logged = Drop(files, {.jobs = 3});

  EXPECT_TRUE(three_at_once) << "the three compressors never ran at once";
  EXPECT_EQ(ReadLines(runs).size(), 3u);
  std::vector<std::string> stopped;
  for (const std::string& file : files) stopped.push_back("Stopped before " + file + " was packed.");
  EXPECT_EQ(logged, stopped);
  for (const char* name : {"a_k.nes", "b_k.nes", "c_k.nes", "d_k.nes", "e_k.nes"}) {
    EXPECT_FALSE(fs::exists(scratch_ / name)) << name;
  }
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(temp_dir())) {
    if (entry.path() != runs) left.push_back(entry.path().string());
  }
  EXPECT_EQ(left, std::vector<std::string>{}) << "work folders left";
#ifndef _WIN32
  // Every compressor was ended and reaped: this process has no child left.
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
#endif
}

// Whatever goes wrong inside one file's work (here memory that cannot be
// had) is that file's failure, with its lines, and never ends the batch.
TEST_F(Batch, AnExceptionInOneFileIsThatFilesFailure) {
  const std::string bad = PutRom(MakeRom({.prg_count = 1}), "bad.nes");
  const std::string good = PutRom(MakeRom({.prg_count = 1}), "good.nes");
  for (const int jobs : {1, 3}) {
    SCOPED_TRACE(jobs);
    FileTask task;
    task.run = [&bad](const BatchItem& item, PackContext& context) {
      if (item.path == bad) throw std::bad_alloc();
      return PackItem(item, context);
    };
    std::vector<Outcome> results;
    const std::vector<std::string> logged =
        WithoutSizes(Drop({bad, good}, {.jobs = jobs, .task = task, .on_file = [&](const Outcome& result) {
                                          results.push_back(result);
                                        }}));
    EXPECT_EQ(logged, (std::vector<std::string>{"Unable to go on with " + bad + ": std::bad_alloc",
                                                "Unable to pack " + bad,
                                                "Compressed NES file " + (scratch_ / "good_k.nes")}));
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].kind, Outcome::Kind::kFailed);
    EXPECT_EQ(results[1].kind, Outcome::Kind::kPacked);
    fs::remove(scratch_ / "good_k.nes");
  }
}

}  // namespace
}  // namespace quillfold::testing
