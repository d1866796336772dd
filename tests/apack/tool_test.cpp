// The apack program: packs and depacks files in both stream forms, exits 0, 1
// or 2 as documented, refuses empty input, honours --max-size, and never
// leaves a partial DST behind.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <random>
#include <set>
#include <string>

#include "apack/apack.h"
#include "test_data.h"

#ifndef _WIN32
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace apack {
namespace {

namespace fs = std::filesystem;

struct RunResult {
  int exit_code = -1;
  std::string out;
  std::string err;
};

class ApackProgram : public testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    dir_ = fs::temp_directory_path() / ("apack-test-" + std::to_string(random()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path Path(const std::string& name) const { return dir_ / name; }

  void Write(const std::string& name, const Bytes& data) const {
    std::ofstream out(Path(name), std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  }
  Bytes Read(const std::string& name) const { return test::ReadFile(Path(name)).value_or(Bytes{}); }
  static std::string ReadText(const fs::path& path) {
    const Bytes bytes = test::ReadFile(path).value_or(Bytes{});
    return std::string(bytes.begin(), bytes.end());
  }

  // Runs apack with `args` (names are relative to the test folder); `program`
  // (a command in that folder, after any environment settings) in its place.
  RunResult Run(const std::string& args, const std::string& program = "\"" APACK_PROGRAM "\"") const {
#ifdef _WIN32
    const std::string change_folder = "cd /d \"";  // cmd.exe changes drive only with /d
#else
    const std::string change_folder = "cd \"";
#endif
    const std::string command = change_folder + dir_.string() + "\" && " + program + " " + args +
                                " >\"" + (dir_ / "stdout.txt").string() + "\" 2>\"" +
                                (dir_ / "stderr.txt").string() + "\"";
    const int status = std::system(command.c_str());
    RunResult result;
#ifdef _WIN32
    result.exit_code = status;
#else
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
#endif
    result.out = ReadText(dir_ / "stdout.txt");
    result.err = ReadText(dir_ / "stderr.txt");
    fs::remove(dir_ / "stdout.txt");
    fs::remove(dir_ / "stderr.txt");
    return result;
  }

  // Names in the test folder, to see that nothing was left behind.
  std::vector<std::string> Files() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  static Bytes SampleData() {
    Bytes data;
    for (int i = 0; i < 3000; ++i) data.push_back(static_cast<std::uint8_t>(i % 97 * (i % 5)));
    return data;
  }

  fs::path dir_;
};

TEST_F(ApackProgram, PacksBareAndHeaderedAndDepacksBoth) {
  const Bytes data = SampleData();
  Write("src", data);

  const RunResult bare = Run("src bare.ap");
  EXPECT_EQ(bare.exit_code, 0);
  EXPECT_EQ(bare.out, "");
  EXPECT_EQ(bare.err, "");
  const Bytes bare_stream = Read("bare.ap");
  EXPECT_EQ(Decompress(bare_stream).data, data);

  ASSERT_EQ(Run("--header src headered.ap").exit_code, 0);
  const Bytes headered = Read("headered.ap");
  EXPECT_EQ(headered, AddHeader(bare_stream, data));

  for (const char* stream : {"bare.ap", "headered.ap"}) {
    SCOPED_TRACE(stream);
    const RunResult depack = Run(std::string("-d ") + stream + " out");
    EXPECT_EQ(depack.exit_code, 0) << depack.err;
    EXPECT_EQ(Read("out"), data);
  }
}

TEST_F(ApackProgram, UsageErrorsExitTwo) {
  Write("src", SampleData());
  for (const char* args : {"", "src", "src a b", "--bogus src dst", "--max-size", "--max-size x src dst",
                           "--max-size 0 src dst", "-d --header src dst"}) {
    SCOPED_TRACE(args);
    const RunResult result = Run(args);
    EXPECT_EQ(result.exit_code, 2);
    EXPECT_NE(result.err, "");
  }
  EXPECT_EQ(Files(), std::vector<std::string>{"src"});
}

TEST_F(ApackProgram, HelpAndVersion) {
  for (const char* args : {"--help", "--version"}) {
    const RunResult result = Run(args);
    EXPECT_EQ(result.exit_code, 0) << args;
    EXPECT_NE(result.out.find("apack"), std::string::npos) << args;
  }
}

TEST_F(ApackProgram, FailuresExitOneAndLeaveNoDestination) {
  Write("empty", {});
  Bytes corrupt = Compress(SampleData());
  corrupt.resize(corrupt.size() / 2);
  Write("truncated.ap", corrupt);
  Write("dst-kept", {1, 2, 3});
  struct Case {
    const char* args;
    const char* message;  // part of what standard error must say
  };
  const Case cases[] = {
      {"empty out", "empty"},
      {"-d empty out", "empty"},
      {"missing out", "missing"},
      {"-d truncated.ap out", "truncated"},
      {"-d truncated.ap dst-kept", "truncated"},
      {"empty dst-kept", "empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const RunResult result = Run(c.args);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
  }
  // No new or temporary file, and the existing DST untouched.
  EXPECT_EQ(Files(), (std::vector<std::string>{"dst-kept", "empty", "truncated.ap"}));
  EXPECT_EQ(Read("dst-kept"), (Bytes{1, 2, 3}));
}

TEST_F(ApackProgram, ReplacesAnExistingDestination) {
  const Bytes data = SampleData();
  Write("src", data);
  Write("dst", Bytes(10, 9));
  ASSERT_EQ(Run("src dst").exit_code, 0);
  EXPECT_EQ(Decompress(Read("dst")).data, data);
  EXPECT_EQ(Files(), (std::vector<std::string>{"dst", "src"}));
}

// A new DST is written beside itself and renamed into place: in its own
// folder, whatever the current one, with no work file left there; a folder
// that does not exist fails with nothing written.
TEST_F(ApackProgram, NewDestinationInAnotherFolder) {
  const Bytes data = SampleData();
  Write("src", data);
  fs::create_directory(Path("sub"));
  ASSERT_EQ(Run("src sub/dst").exit_code, 0);
  EXPECT_EQ(Decompress(Read("sub/dst")).data, data);
  EXPECT_EQ(Files(), (std::vector<std::string>{"src", "sub"}));
  std::vector<std::string> in_sub;
  for (const auto& entry : fs::directory_iterator(Path("sub"))) in_sub.push_back(entry.path().filename().string());
  EXPECT_EQ(in_sub, (std::vector<std::string>{"dst"}));

  const RunResult result = Run("src missing-folder/dst");
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_NE(result.err.find("missing-folder/dst"), std::string::npos) << result.err;
  EXPECT_EQ(Files(), (std::vector<std::string>{"src", "sub"}));
}

#ifdef APACK_PROGRAM_STATIC
// The program is started once per block: the C++ runtime is linked in, so a
// start loads no libstdc++ (nor libgcc_s), only the C library.
TEST(ApackProgramLink, NeedsNoSharedCppRuntime) {
  const Bytes elf = test::ReadFile(APACK_PROGRAM).value_or(Bytes{});
  ASSERT_GE(elf.size(), 64u);
  ASSERT_EQ(elf[0], 0x7F);
  const std::string text(elf.begin(), elf.end());
  // The names of the libraries it needs are in its dynamic string table.
  EXPECT_NE(text.find("libc.so.6"), std::string::npos);
  EXPECT_EQ(text.find("libstdc++.so"), std::string::npos);
  EXPECT_EQ(text.find("libgcc_s.so"), std::string::npos);
}
#endif

TEST_F(ApackProgram, MaxSize) {
  const Bytes data = SampleData();
  Write("src", data);
  ASSERT_EQ(Run("src src.ap").exit_code, 0);
  const std::string size = std::to_string(data.size());
  const std::string smaller = std::to_string(data.size() - 1);

  EXPECT_EQ(Run("-d --max-size " + size + " src.ap out").exit_code, 0);
  EXPECT_EQ(Read("out"), data);
  fs::remove(Path("out"));
  const RunResult capped = Run("-d --max-size " + smaller + " src.ap out");
  EXPECT_EQ(capped.exit_code, 1);
  EXPECT_NE(capped.err.find("limit"), std::string::npos) << capped.err;
  EXPECT_FALSE(fs::exists(Path("out")));
  EXPECT_EQ(Run("-d --max-size=1K src.ap out").exit_code, 1);
  EXPECT_EQ(Run("-d --max-size=1M src.ap out").exit_code, 0);
  // Packing refuses what the same limit would not let back out.
  EXPECT_EQ(Run("--max-size " + smaller + " src out2").exit_code, 1);
  EXPECT_FALSE(fs::exists(Path("out2")));
}

TEST_F(ApackProgram, DepackRefusesTrailingBytes) {
  Bytes stream = Compress(SampleData());
  stream.push_back(0);
  Write("padded.ap", stream);
  const RunResult result = Run("-d padded.ap out");
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_FALSE(fs::exists(Path("out")));
}

TEST_F(ApackProgram, NamesAfterDoubleDashAreFilesEvenWithALeadingDash) {
  const Bytes data = SampleData();
  Write("-src", data);
  struct Case {
    const char* args;
    const char* dst;
  };
  const Case cases[] = {
      {"-- -src -dst", "-dst"},
      {"--header -- -src -h", "-h"},
      {"-- -src --version", "--version"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const RunResult result = Run(c.args);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(Decompress(Read(c.dst)).data, data);
  }
  Write("-packed", Compress(data));
  ASSERT_EQ(Run("-d -- -packed -depacked").exit_code, 0);
  EXPECT_EQ(Read("-depacked"), data);
  // Without it, such a name is an unknown option.
  EXPECT_EQ(Run("-src dst").exit_code, 2);
}

TEST_F(ApackProgram, DestinationOfTheLongestNameAFolderTakes) {
  Write("src", SampleData());
  const std::string name(255, 'd');
  const RunResult result = Run("src " + name);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(Decompress(Read(name)).data, SampleData());
  EXPECT_EQ(Files(), (std::vector<std::string>{name, "src"}));
}

TEST_F(ApackProgram, RefusesToWriteOverItsInput) {
  const Bytes data = SampleData();
  const Bytes stream = Compress(data);
  Write("src", data);
  Write("s.ap", stream);
  fs::create_hard_link(Path("src"), Path("src-hard"));
  fs::create_hard_link(Path("s.ap"), Path("s-hard.ap"));
  struct Case {
    std::string args;
    const char* file;  // the input, which must stay as it was
    const Bytes* content;
  };
  std::vector<Case> cases = {
      {"src src", "src", &data},
      {"--header src ./src", "src", &data},
      {"src src-hard", "src", &data},
      {"-d s.ap s.ap", "s.ap", &stream},
      {"-d s.ap s-hard.ap", "s.ap", &stream},
  };
#ifndef _WIN32
  fs::create_symlink("src", Path("src-link"));
  fs::create_symlink("s.ap", Path("s-link.ap"));
  cases.push_back({"src src-link", "src", &data});
  cases.push_back({"-d s.ap s-link.ap", "s.ap", &stream});
  cases.push_back({"-d s-link.ap s.ap", "s.ap", &stream});
#endif
  const std::vector<std::string> before = Files();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const RunResult result = Run(c.args);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_NE(result.err.find("does not write over its input"), std::string::npos) << result.err;
    EXPECT_EQ(Read(c.file), *c.content);
  }
  EXPECT_EQ(Files(), before);
}

// A file far larger than --max-size allows (or than any stream of that size
// can be) is refused by its size: the sparse files here hold no data, and
// reading one whole would take gigabytes of memory (or fail to).
TEST_F(ApackProgram, RefusesByItsSizeBeforeReading) {
  constexpr std::uintmax_t kGiB = std::uintmax_t{1} << 30;
  struct Case {
    std::uintmax_t size;
    const char* args;  // on the file "big"
    const char* message;
  };
  const Case cases[] = {
      {2 * kGiB, "big out", "is larger than --max-size (16777216 bytes)"},
      {100 * kGiB, "big out", "is larger than --max-size (16777216 bytes)"},
      {2 * kGiB, "-d big out", "is larger than any stream that depacks to --max-size (16777216 bytes)"},
      {100 * kGiB, "-d big out", "is larger than any stream that depacks to --max-size (16777216 bytes)"},
      {2 * kGiB, "--max-size 1K big out", "is larger than --max-size (1024 bytes)"},
      {2 * kGiB, "-d --max-size 1M big out", "is larger than any stream that depacks to --max-size (1048576 bytes)"},
  };
  // A size the system cannot give a file leaves out its cases alone (Wine
  // makes 2 GiB files but not 100 GiB ones).
  std::set<std::string> left_out;
  std::size_t ran = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.args) + " on " + std::to_string(c.size) + " bytes");
    { std::ofstream(Path("big"), std::ios::binary); }
    std::error_code error;
    fs::resize_file(Path("big"), c.size, error);
    if (error) {
      left_out.insert("sparse files of " + std::to_string(c.size) + " bytes (" + error.message() + ")");
      continue;
    }
    ++ran;
    const RunResult result = Run(c.args);
    EXPECT_EQ(result.exit_code, 1) << result.err;
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    EXPECT_FALSE(fs::exists(Path("out")));
  }
  fs::remove(Path("big"));
  for (const std::string& what : left_out) std::cout << "left out, as this system makes no " << what << "\n";
  if (ran == 0) GTEST_SKIP() << "this file system holds none of the sparse files";
#ifndef _WIN32
  // No run read the file: the largest of them stayed far below its size.
  rusage usage{};
  ASSERT_EQ(getrusage(RUSAGE_CHILDREN, &usage), 0);
  EXPECT_LT(usage.ru_maxrss, 256L * 1024) << "kilobytes at most in one run";
#endif
}

#ifndef _WIN32
// Started by quillfold through a wrapper script, apack works as it does when
// started directly, and it refuses to run for a program that has ended.
TEST_F(ApackProgram, RunsUnderAWrapperOfTheProgramThatStartedIt) {
  const Bytes data = SampleData();
  Write("src", data);
  {
    std::ofstream script(Path("wrap"));
    script << "#!/bin/sh\n\"" APACK_PROGRAM "\" \"$@\"\nexit $?\n";
  }
  fs::permissions(Path("wrap"), fs::perms::owner_all);
  const pid_t ended = fork();
  if (ended == 0) _exit(0);
  ASSERT_GT(ended, 0);
  ASSERT_EQ(waitpid(ended, nullptr, 0), ended);
  struct Case {
    pid_t parent;
    int exit_code;
    std::string message;  // what standard error says
  };
  const Case cases[] = {
      {getpid(), 0, ""},
      {ended, 1, "apack: the program that started it (process " + std::to_string(ended) + ") has ended\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.parent);
    fs::remove(Path("dst"));
    const RunResult result = Run("src dst", "QUILLFOLD_PARENT_PID=" + std::to_string(c.parent) + " ./wrap");
    EXPECT_EQ(result.exit_code, c.exit_code);
    EXPECT_EQ(result.err, c.message);
    EXPECT_EQ(Decompress(Read("dst")).data, c.exit_code == 0 ? data : Bytes{});
  }
}

TEST_F(ApackProgram, LinkDestinationReplacesItsTargetAndDevicesAreWrittenInPlace) {
  const Bytes data = SampleData();
  Write("src", data);
  Write("target", {1, 2, 3});
  fs::create_symlink("target", Path("link"));
  fs::create_symlink("/dev/null", Path("null"));
  struct Case {
    const char* args;
    const char* name;  // stays a symbolic link
  };
  for (const Case& c : {Case{"src link", "link"}, Case{"src null", "null"}}) {
    SCOPED_TRACE(c.args);
    const RunResult result = Run(c.args);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(Path(c.name))));
  }
  EXPECT_EQ(Decompress(Read("target")).data, data);
  EXPECT_TRUE(fs::is_character_file(fs::symlink_status("/dev/null")));

  // A full device says so.
  fs::create_symlink("/dev/full", Path("full"));
  const RunResult full = Run("src full");
  EXPECT_EQ(full.exit_code, 1);
  EXPECT_NE(full.err.find("No space left on device"), std::string::npos) << full.err;
  EXPECT_EQ(Files(), (std::vector<std::string>{"full", "link", "null", "src", "target"}));
}
#endif

}  // namespace
}  // namespace apack
