// quillfold-cli against a careless or hostile collection: an output that is
// the input (a link, a hard link, another input of the batch) is never
// written over; a FIFO at an output never holds the batch; files of a
// terabyte are refused by their size; folders that cannot be read and entries
// that cannot be examined each get their line and make the run fail; and a
// banked ROM's threads are bounded by the jobs.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <thread>

#include "tests/faults/faults.h"

namespace quillfold::faults {
namespace {

using testing::MakeRom;
using testing::WriteFile;

constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;

// Waits up to `limit` for `pid` to end: its exit status (128 + the signal
// that ended it), or nullopt when it still ran (it is then killed).
std::optional<int> WaitWithin(pid_t pid, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (std::chrono::steady_clock::now() >= end) {
      kill(pid, SIGKILL);
      (void)Wait(pid);
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

class Hostile : public ::testing::Test {
 protected:
  Hostile() {
    fs::create_directories(roms_);
    fs::create_directories(temp_);
  }

  std::string Put(const std::string& name, const Bytes& data) const {
    const fs::path path = roms_ / name;
    fs::create_directories(path.parent_path());
    WriteFile(path, data);
    return path.string();
  }

  // A file of `size` bytes that holds none (sparse), beginning with `head`.
  std::string PutSparse(const std::string& name, std::uint64_t size, const Bytes& head = {}) const {
    const std::string path = Put(name, head);
    fs::resize_file(path, size);
    return path;
  }

  // quillfold-cli with the test compressor (or, with --unpack, none).
  Child Cli(std::vector<std::string> args) const {
    const bool unpack = std::find(args.begin(), args.end(), "--unpack") != args.end();
    Child child{.program = CliPath(),
                .args = {},
                .env = {{"TEMP", temp_.string()}},
                .cwd = scratch_.path().string(),
                .out_file = scratch_.path() / "cli.out"};
    if (!unpack) child.args = {"--apack", testing::TestApackPath()};
    child.args.insert(child.args.end(), args.begin(), args.end());
    return child;
  }

  // The summary line of a run.
  static std::string SummaryOf(const Finished& done) {
    const std::size_t at = done.err.rfind("quillfold-cli: ");
    return at == std::string::npos ? std::string() : done.err.substr(at, done.err.find('\n', at) - at);
  }

  testing::ScratchDir scratch_;
  const fs::path roms_ = scratch_.path() / "roms";
  const fs::path temp_ = scratch_.path() / "temp";
};

TEST_F(Hostile, AnOutputThatIsAnInputIsNeverWrittenOver) {
  struct Case {
    const char* name;
    std::function<void()> place;  // makes the collection
    std::vector<std::string> args;
    std::vector<std::string> kept;  // inputs that must keep their bytes
    std::vector<std::string> lines;
    std::string summary;
  };
  const Bytes rom = MakeRom({.prg_count = 2, .chr_count = 1});
  const Bytes dw2 = MakeRom({.prg_count = 16});
  const std::string dw = (roms_ / "dw.nes").string();
  const std::string dw_k = (roms_ / "dw_k.nes").string();
  const std::string a = (roms_ / "a.nes").string();
  const std::string b = (roms_ / "b.nes").string();
  const std::string g_k = (roms_ / "g_k.nes").string();
  const std::string g_k_u = (roms_ / "g_k_u.nes").string();
  const auto same = [](const std::string& out, const std::string& in) {
    return out + " is the same file as " + in + ", an input of this batch; it is not written over.";
  };
  const std::string b_packed = "Compressed NES file " + (roms_ / "b_k.nes").string() + " down to " +
                               std::to_string(CopyModePacked(rom).size()) + " bytes.";
  const std::vector<Case> cases = {
      {"a link named as the output, in a folder",
       [&] {
         WriteFile(dw, rom);
         fs::create_symlink("dw.nes", dw_k);
       },
       {roms_.string()},
       {dw},
       // The link is no packed ROM: a walk takes it like any other ROM.
       {same(dw_k, dw), "Unable to pack " + dw,
        "Compressed NES file " + (roms_ / "dw_k_k.nes").string() + " down to " +
            std::to_string(CopyModePacked(rom).size()) + " bytes."},
       "quillfold-cli: 1 packed, 1 refused, " + std::to_string(rom.size()) + " bytes before, " +
           std::to_string(CopyModePacked(rom).size()) + " bytes after."},
      {"a link named as the output, with --trim",
       [&] {
         WriteFile(dw, dw2);
         fs::create_symlink(dw, dw_k);
       },
       {"--trim", dw},
       {dw},
       {same(dw_k, dw), "Unable to pack " + dw},
       "quillfold-cli: 0 packed, 1 refused, 0 bytes before, 0 bytes after."},
      {"a hard link named as the output",
       [&] {
         WriteFile(dw, rom);
         fs::create_hard_link(dw, dw_k);
       },
       {dw},
       {dw},
       {same(dw_k, dw), "Unable to pack " + dw},
       "quillfold-cli: 0 packed, 1 refused, 0 bytes before, 0 bytes after."},
      {"one input's output a link to another input",
       [&] {
         WriteFile(a, rom);
         WriteFile(b, rom);
         fs::create_symlink("b.nes", roms_ / "a_k.nes");
       },
       {a, b},
       {a, b},
       {same((roms_ / "a_k.nes").string(), b), "Unable to pack " + a, b_packed},
       "quillfold-cli: 1 packed, 1 refused, " + std::to_string(rom.size()) + " bytes before, " +
           std::to_string(CopyModePacked(rom).size()) + " bytes after."},
      {"--unpack with the output a link to the input",
       [&] {
         WriteFile(g_k, CopyModePacked(rom));
         fs::create_symlink("g_k.nes", g_k_u);
       },
       {"--unpack", g_k},
       {g_k},
       {"Unable to unpack " + g_k + ": " + same(g_k_u, g_k)},
       "quillfold-cli: 0 unpacked, 1 refused, 0 bytes before, 0 bytes after."},
  };
  for (const Case& c : cases) {
    for (const char* jobs : {"1", "3"}) {
      SCOPED_TRACE(std::string(c.name) + ", -j " + jobs);
      fs::remove_all(roms_);
      fs::create_directories(roms_);
      c.place();
      std::map<std::string, Bytes> before;
      for (const std::string& input : c.kept) before[input] = testing::ReadFile(input);
      std::vector<std::string> args = c.args;
      args.insert(args.begin(), {"-j", jobs});
      const Finished done = RunToEnd(Cli(args));
      EXPECT_EQ(done.status, 1) << done.err;
      EXPECT_EQ(done.lines, c.lines);
      EXPECT_EQ(SummaryOf(done), c.summary);
      for (const auto& [input, bytes] : before) EXPECT_EQ(Differs(input, bytes), "") << input << " was written over";
    }
  }
}

TEST_F(Hostile, AFifoAtTheOutputNeverHoldsTheBatch) {
  // Noise: packed, far more than a pipe of 4 KB holds.
  Bytes noise = MakeRom({.prg_count = 2});
  std::mt19937 random(5);
  for (std::size_t i = 16; i < noise.size(); ++i) noise[i] = static_cast<std::uint8_t>(random());
  const std::string a = Put("a.nes", noise);
  const std::string b = Put("b.nes", MakeRom({.prg_count = 1}));
  const std::string fifo = (roms_ / "a_k.nes").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string b_packed = "Compressed NES file " + (roms_ / "b_k.nes").string() + " down to " +
                               std::to_string(CopyModePacked(MakeRom({.prg_count = 1})).size()) + " bytes.";
  struct Case {
    const char* name;
    bool reader;      // a reader holds the FIFO open and reads nothing
    int stop_signal;  // sent once the write waits, 0 for none
    std::vector<std::string> args;
    int status;
    std::vector<std::string> lines;
  };
  // A FIFO is no packed ROM: it is written to only with --force.
  const std::vector<Case> cases = {
      {"not forced", false, 0, {a, b}, 1,
       {fifo + " exists and is not a packed ROM: it was left as it is.", "Unable to pack " + a, b_packed}},
      {"nobody reads", false, 0, {"--force", a, b}, 1,
       {"Cannot write " + fifo + ": No such device or address", "Unable to pack " + a, b_packed}},
      {"the reader takes nothing, within the time limit", true, 0, {"-f", "--time-limit", "1", a, b}, 1,
       {"Cannot write " + fifo + ": it took no data for 1 s", "Unable to pack " + a, b_packed}},
      {"the reader takes nothing, and SIGTERM comes, -j 1", true, SIGTERM, {"-f", "-j", "1", a, b}, 128 + SIGTERM,
       {"Cannot write " + fifo + ": stopped before it was written", "Stopped before " + a + " was packed.",
        "Stopped before " + b + " was packed."}},
      {"the reader takes nothing, and SIGINT comes, -j 2", true, SIGINT, {"-f", "-j", "2", a}, 128 + SIGINT,
       {"Cannot write " + fifo + ": stopped before it was written", "Stopped before " + a + " was packed."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int read_end = -1;
    if (c.reader) {
      read_end = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
      ASSERT_GE(read_end, 0);
      (void)fcntl(read_end, F_SETPIPE_SZ, 4096);
    }
    Child child = Cli(c.args);
    const pid_t cli = Start(child);
    ASSERT_GT(cli, 0);
    if (c.stop_signal != 0) {
      // The signal comes once the write has begun, which then cannot end:
      // the packed ROM is far more than the pipe holds, and nobody reads.
      ASSERT_TRUE(WaitFor(
          [&] {
            int queued = 0;
            return ioctl(read_end, FIONREAD, &queued) == 0 && queued > 0;
          },
          std::chrono::seconds(20)));
      ASSERT_EQ(kill(cli, c.stop_signal), 0);
    }
    const std::optional<int> status = WaitWithin(cli, std::chrono::seconds(10));
    ASSERT_TRUE(status) << "the batch is held by the FIFO";
    EXPECT_EQ(*status, c.status);
    if (read_end >= 0) close(read_end);
    EXPECT_EQ(testing::ReadLines(child.out_file), c.lines);
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(fifo)));
    fs::remove(roms_ / "b_k.nes");
  }
}

TEST_F(Hostile, HugeFilesAreRefusedByTheirSizeAndTheBatchGoesOn) {
  const Bytes rom = MakeRom({.prg_count = 1, .chr_count = 1});
  const std::string terabyte = PutSparse("z_k.nes", 1024 * kGiB);
  const std::string three = PutSparse("y_k.nes", 3 * kGiB, CopyModePacked(rom));
  const std::string good = Put("g_k.nes", CopyModePacked(rom));
  const Finished unpacked = RunToEnd(Cli({"--unpack", terabyte, three, good}));
  EXPECT_EQ(unpacked.status, 1) << unpacked.err;
  const auto too_large = [](const std::string& path, std::uint64_t size) {
    return "Unable to unpack " + path + ": not a packed ROM: it is " + std::to_string(size) +
           " bytes, more than the 33554448 it may be";
  };
  EXPECT_EQ(unpacked.lines,
            (std::vector<std::string>{too_large(terabyte, 1024 * kGiB), too_large(three, 3 * kGiB),
                                      "Unpacked " + good + " into " + (roms_ / "g_k_u.nes").string() + " (" +
                                          std::to_string(rom.size()) + " bytes)."}));
  EXPECT_TRUE(SummaryOf(unpacked).starts_with("quillfold-cli: 1 unpacked, 2 refused, ")) << unpacked.err;

  // A ROM of 3 GB whose header asks for one bank: only what it asks for is read.
  const std::string big = PutSparse("big.nes", 3 * kGiB, rom);
  const Finished packed = RunToEnd(Cli({big}));
  EXPECT_EQ(packed.status, 0) << packed.err;
  ASSERT_EQ(packed.lines.size(), 2u);
  EXPECT_EQ(packed.lines[0], "Warning: Rom has " + std::to_string(3 * kGiB - rom.size()) +
                                 " bytes after its PRG and CHR data; they are not packed.");
  EXPECT_TRUE(packed.lines[1].starts_with("Compressed NES file " + (roms_ / "big_k.nes").string())) << packed.lines[1];

  // Neither run read a huge file whole.
  rusage usage{};
  ASSERT_EQ(getrusage(RUSAGE_CHILDREN, &usage), 0);
  EXPECT_LT(usage.ru_maxrss, 256L * 1024) << "kilobytes at most in one run";
}

// `child` run as nobody when this process is root (who reads any folder
// whatever its mode bits say). The build tree may sit where nobody cannot
// reach it (a checkout in a private folder), so the programs it runs are
// copied first into `reachable`, a folder nobody may enter.
Child AsNobody(Child child, const fs::path& reachable) {
  if (!IsRoot()) return child;
  const auto copy = [&](const std::string& program) {
    const fs::path to = reachable / fs::path(program).filename();
    if (!fs::exists(to)) fs::copy_file(program, to);
    return to.string();
  };
  child.program = copy(child.program);
  for (std::size_t i = 0; i + 1 < child.args.size(); ++i) {
    if (child.args[i] == "--apack") child.args[i + 1] = copy(child.args[i + 1]);
  }
  child.args.insert(child.args.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups", child.program});
  child.program = "/usr/bin/setpriv";
  return child;
}

TEST_F(Hostile, AFolderThatCannotBeReadFailsTheRunAndIsCounted) {
  if (IsRoot() && !fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "root, and no setpriv to run as another user";
  const std::string a = Put("a.nes", MakeRom({.prg_count = 1}));
  const fs::path locked = roms_ / "locked";
  Put("locked/b.nes", MakeRom({.prg_count = 1}));
  for (const fs::path& dir : {scratch_.path(), roms_, temp_}) fs::permissions(dir, fs::perms::all);
  fs::permissions(locked, fs::perms::none);
  struct Case {
    const char* name;
    std::string named;
    std::vector<std::string> lines;
    std::string summary_start;
  };
  const std::string packed_a = "Compressed NES file " + (roms_ / "a_k.nes").string() + " down to " +
                               std::to_string(CopyModePacked(MakeRom({.prg_count = 1})).size()) + " bytes.";
  const std::string cannot = "Unable to read the folder " + locked.string() + ": Permission denied";
  const Case cases[] = {
      {"a folder inside", roms_.string(), {cannot, packed_a}, "quillfold-cli: 1 packed, 0 refused, 1 unreadable, "},
      {"the folder named", locked.string(), {cannot}, "quillfold-cli: 0 packed, 0 refused, 1 unreadable, "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(roms_ / "a_k.nes");
    const Finished done = RunToEnd(AsNobody(Cli({c.named}), scratch_.path()));
    EXPECT_EQ(done.status, 1) << done.err;
    EXPECT_EQ(done.lines, c.lines) << "no \"holds no ROM\" for a folder that could not be read";
    EXPECT_TRUE(SummaryOf(done).starts_with(c.summary_start)) << done.err;
  }
  fs::permissions(locked, fs::perms::owner_all);
}

TEST_F(Hostile, EveryEntryThatCannotBeExaminedGetsItsLine) {
  const std::string a = Put("walk/a.nes", MakeRom({.prg_count = 1}));
  const fs::path walk = roms_ / "walk";
  fs::create_symlink("nowhere.nes", walk / "dangling.nes");
  ASSERT_EQ(mkfifo((walk / "pipe.nes").c_str(), 0600), 0);
  fs::create_directory(walk / "folder.nes");  // a folder is walked into, whatever its name
  // A ROM whose path is longer than PATH_MAX, in a folder whose path is not:
  // made one folder at a time from descriptors, as no path can name it.
  int dir = open(walk.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(dir, 0);
  std::string deep = walk.string();
  const std::string part(200, 'd');
  while (deep.size() + 1 + part.size() < 4000) {
    ASSERT_EQ(mkdirat(dir, part.c_str(), 0755), 0);
    const int next = openat(dir, part.c_str(), O_RDONLY | O_DIRECTORY);
    close(dir);
    ASSERT_GE(next, 0);
    dir = next;
    deep += "/" + part;
  }
  const std::string long_name = std::string(240, 'r') + ".nes";
  const int rom = openat(dir, long_name.c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(rom, 0);
  const Bytes bytes = MakeRom({.prg_count = 1});
  ASSERT_EQ(write(rom, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  close(rom);
  close(dir);
  const std::string past_path_max = deep + "/" + long_name;
  ASSERT_GT(past_path_max.size(), 4096u);

  const Finished done = RunToEnd(Cli({walk.string(), ""}));
  EXPECT_EQ(done.status, 1) << done.err;
  const std::string packed_a = "Compressed NES file " + (walk / "a_k.nes").string() + " down to " +
                               std::to_string(CopyModePacked(bytes).size()) + " bytes.";
  const auto cannot = [](const std::string& path, const std::string& why) {
    return std::vector<std::string>{"Cannot read " + path + ": " + why, "Unable to pack " + path};
  };
  std::vector<std::string> expected = {packed_a};
  for (const auto& lines : {cannot((walk / "dangling.nes").string(), "No such file or directory"),
                            cannot(past_path_max, "File name too long"),
                            cannot((walk / "pipe.nes").string(), "Is a FIFO"),
                            cannot("\"\"", "No such file or directory")}) {
    expected.insert(expected.end(), lines.begin(), lines.end());
  }
  EXPECT_EQ(done.lines, expected);
  EXPECT_TRUE(SummaryOf(done).starts_with("quillfold-cli: 1 packed, 4 refused, ")) << done.err;
  // std::filesystem cannot remove what no path names: rm walks it by descriptors.
  EXPECT_EQ(std::system(("rm -rf '" + walk.string() + "'").c_str()), 0);
}

TEST_F(Hostile, BankedRomsStartNoMoreThreadsThanTheJobsAllow) {
  std::vector<std::string> roms;
  for (int i = 0; i < 6; ++i) roms.push_back(Put("banked" + std::to_string(i) + ".nes", MakeRom({.prg_count = 16})));
  constexpr int kJobs = 2;
  std::vector<std::string> args = {"-j", std::to_string(kJobs)};
  args.insert(args.end(), roms.begin(), roms.end());
  Child child = Cli(args);
  child.env["QF_TEST_APACK"] = "slow:20";
  const pid_t cli = Start(child);
  ASSERT_GT(cli, 0);
  int most = 0;
  int samples = 0;
  int status = -1;
  for (;;) {
    if (int raw = 0; waitpid(cli, &raw, WNOHANG) == cli) {
      status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
      break;
    }
    most = std::max(most, ThreadsOf(cli));
    ++samples;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(status, 0);
  EXPECT_GT(samples, 10) << "the run ended before it was watched";
  // The main thread, a worker per job and a bank's compressor per job (and
  // as many bank threads that have given their slot back and not yet ended).
  EXPECT_LE(most, 3 * kJobs + 1) << "threads at most, at once";
  EXPECT_GT(most, kJobs) << "the banks were not compressed at once";
}

}  // namespace
}  // namespace quillfold::faults
