// A pack that fails writes nothing: an earlier packed ROM at the output path
// stays byte for byte as it was, and no new file appears beside the input.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <set>

#include "tests/engine/fixture.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#endif

namespace quillfold::testing {
namespace {

namespace fs = std::filesystem;

class FailedPack : public PackTest {
 protected:
  // Packs `rom` over an earlier output and checks that nothing changed.
  void ExpectNothingWritten(const Bytes& rom, const std::string& what) {
    const std::string in = PutRom(rom);
    const std::string out = scratch_ / "game_k.nes";
    WriteFile(out, earlier_);
    const std::set<std::string> before = Listing(scratch_.path());
    EXPECT_EQ(Pack(in, out), 0) << what;
    EXPECT_EQ(ReadFile(out), earlier_) << what;
    EXPECT_EQ(Listing(scratch_.path()), before) << what;
  }

  const Bytes earlier_ = EarlierPackedRom(23, 'e');
};

TEST_F(FailedPack, CompressorFaultsLeaveTheEarlierOutput) {
  // "grow" and "fixed:64" exit 0 with bytes that are no stream of the block:
  // only depacking the packed ROM before it is written tells them from good ones.
  const char* const modes[] = {"nothing", "empty", "fail", "crash", "kill", "grow", "fixed:64"};
  const fs::path runs = RecordRuns();
  for (const char* mode : modes) {
    SetMode(mode);
    ExpectNothingWritten(MakeRom({.prg_count = 1}), mode);
    // The same fault on the second run, the CHR's.
    fs::remove(runs);
    SetMode(std::string("after:1:") + mode);
    ExpectNothingWritten(MakeRom({.prg_count = 1, .chr_count = 1}), std::string(mode) + " on CHR");
    EXPECT_EQ(ReadLines(runs).size(), 2u) << mode;
  }
}

TEST_F(FailedPack, MissingCompressorFails) {
  const std::string missing = (scratch_.path() / "no-such-apack").string();
  ResetRunner({.apack = missing});
  ExpectNothingWritten(MakeRom({.prg_count = 2}), "missing");
  // One line, naming the compressor and the system's reason.
  ASSERT_EQ(lines().size(), 1u);
  const std::string start = "The compressor " + missing + " could not be started: ";
  EXPECT_TRUE(lines()[0].starts_with(start) && lines()[0].size() > start.size()) << lines()[0];
}

TEST_F(FailedPack, AStalePackedFileNeverPassesForANewRun) {
  const std::string in = PutRom(MakeRom({.prg_count = 1}));
  ASSERT_NE(Pack(in, scratch_ / "first.nes"), 0);
  // Plant a packed file where the next run's output would go, then make that
  // run write nothing.
  WriteFile(fs::path(runner_->work_dir()) / "__nes_file_prg__.ap", {1, 2, 3});
  SetMode("nothing");
  EXPECT_EQ(Pack(in, scratch_ / "second.nes"), 0);
  EXPECT_FALSE(fs::exists(scratch_ / "second.nes"));
}

// "Cannot read FILE" always says why.
TEST_F(FailedPack, InputsThatCannotBeReadAreReported) {
  fs::create_directory(scratch_ / "folder.nes");
  struct Case {
    std::string path;
    std::string reason;
  };
  std::vector<Case> cases = {
      {scratch_ / "folder.nes", "Is a directory"},
      {scratch_ / "vanished.nes", "No such file or directory"},
  };
#ifndef _WIN32
  fs::create_symlink("nowhere.nes", scratch_ / "dangling.nes");
  ASSERT_EQ(mkfifo((scratch_ / "fifo.nes").c_str(), 0600), 0);
  cases.push_back({scratch_ / "dangling.nes", "No such file or directory"});
  cases.push_back({scratch_ / "fifo.nes", "Is a FIFO"});
  cases.push_back({"/dev/null", "Is a device"});
  cases.push_back({std::string(5000, '/') + (scratch_ / "game.nes"), "File name too long"});  // past PATH_MAX
  cases.push_back({scratch_.path().string() + "/" + std::string(300, 'x') + ".nes", "File name too long"});
#endif
  for (const Case& c : cases) {
    PackContext context{*runner_, {}, {}};
    const Outcome outcome = PackFile(c.path, scratch_ / "out.nes", context);
    EXPECT_EQ(outcome.kind, Outcome::Kind::kRefused);
    EXPECT_EQ(Said(outcome), std::vector<std::string>{"Cannot read " + c.path + ": " + c.reason});
    ASSERT_EQ(outcome.diagnostics.size(), 1u);
    EXPECT_EQ(outcome.diagnostics[0].code, "input-unreadable");
  }
  EXPECT_FALSE(fs::exists(scratch_ / "out.nes"));
}

TEST_F(FailedPack, OutputThatCannotBeWrittenIsReported) {
  const std::string in = PutRom(MakeRom({.prg_count = 1}));
  const std::string out = (scratch_.path() / "missing-folder" / "out.nes").string();
  EXPECT_EQ(Pack(in, out), 0);
  ASSERT_EQ(lines().size(), 1u);
  EXPECT_TRUE(lines()[0].starts_with("Cannot write " + out + ": ")) << lines()[0];
}

#ifndef _WIN32
// A folder made read-only by mounting it again over itself, read-only: root
// writes into folders whatever their mode bits say, but not into those.
class ReadOnlyBind {
 public:
  static std::optional<ReadOnlyBind> Over(const fs::path& dir, std::string* why) {
    if (mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      *why = std::string("a bind mount of ") + dir.string() + " failed: " + std::strerror(errno);
      return std::nullopt;
    }
    ReadOnlyBind bind(dir);
    if (mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
      *why = std::string("remounting ") + dir.string() + " read-only failed: " + std::strerror(errno);
      return std::nullopt;
    }
    return bind;
  }
  ReadOnlyBind(ReadOnlyBind&& other) noexcept : dir_(std::move(other.dir_)) { other.dir_.clear(); }
  ReadOnlyBind& operator=(ReadOnlyBind&&) = delete;
  ~ReadOnlyBind() {
    if (!dir_.empty()) (void)umount2(dir_.c_str(), MNT_DETACH);
  }

 private:
  explicit ReadOnlyBind(fs::path dir) : dir_(std::move(dir)) {}
  fs::path dir_;
};

TEST_F(FailedPack, ReadOnlyOutputFolderKeepsTheEarlierOutput) {
  const std::string in = PutRom(MakeRom({.prg_count = 1}));
  const fs::path folder = scratch_.path() / "locked";
  fs::create_directory(folder);
  const std::string out = (folder / "game_k.nes").string();
  WriteFile(out, earlier_);
  std::string why;
  const std::optional<ReadOnlyBind> read_only =
      geteuid() == 0 ? ReadOnlyBind::Over(folder, &why) : std::nullopt;
  if (geteuid() == 0) {
    if (!read_only) GTEST_SKIP() << "running as root, where only a read-only mount stops writes, and " << why;
  } else {
    fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
  }
  // The fault is real: nothing can be made in the folder.
  EXPECT_LT(open((folder / "probe").c_str(), O_WRONLY | O_CREAT, 0644), 0);
  EXPECT_EQ(Pack(in, out), 0);
  EXPECT_EQ(ReadFile(out), earlier_);
  EXPECT_EQ(Listing(folder), std::set<std::string>{"game_k.nes"});
  ASSERT_EQ(lines().size(), 1u);
  EXPECT_TRUE(lines()[0].starts_with("Cannot write " + out + ": ")) << lines()[0];
}
#endif

TEST_F(FailedPack, UnusableTemporaryDirectoryIsNamed) {
  WriteFile(scratch_ / "a-file", {0});
  const std::string cases[] = {scratch_ / "no-such-dir", scratch_ / "a-file"};
  for (const std::string& temp : cases) {
    runner::Runner runner({.temp_dir = temp, .apack = TestApackPath()});
    PackContext context{runner, {}, {}};
    const Outcome outcome = PackFile(PutRom(MakeRom({.prg_count = 1})), scratch_ / "out.nes", context);
    EXPECT_EQ(outcome.kind, Outcome::Kind::kFailed);
    ASSERT_EQ(outcome.diagnostics.size(), 1u) << temp;
    EXPECT_EQ(outcome.diagnostics[0].code, "work-files");
    EXPECT_TRUE(outcome.diagnostics[0].text.starts_with("Unable to use the temporary directory " + temp + ": "))
        << outcome.diagnostics[0].text;
  }
}

}  // namespace
}  // namespace quillfold::testing
