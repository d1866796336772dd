// The Win32 runner: where TEMP leads, the exact command line the compressor
// gets and the work files it sees for the TEMP values users have (spaces, a
// trailing backslash, characters outside the ANSI code page, unset), the
// private work directory, and ShellandWait's wait: it returns with the
// child's status, keeps messages flowing, and ends the child on cancel or
// time-out.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "runner/runner.h"
#include "tests/support/support.h"
#include "tests/windows/win_support.h"

namespace quillfold {
namespace {

namespace fs = std::filesystem;
using testing::Bytes;
using testing::ScratchDir;
using wintest::FromUtf8;
using wintest::Narrow;
using wintest::ScopedEnvW;
using wintest::Utf8;

std::vector<std::string> ReadUtf8Lines(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// ---------------------------------------------------------------------------
// sTempDirectory

struct TempCase {
  const char* what;
  std::wstring temp;
  std::string expected;  // UTF-8
};

void PrintTo(const TempCase& c, std::ostream* os) { *os << c.what; }

class TempValueTest : public ::testing::TestWithParam<TempCase> {};

// Makes the folder `path` and each missing one above it (through "\\?\", so
// that a path near MAX_PATH can be made), and removes what it made at the end.
class MadeFolders {
 public:
  explicit MadeFolders(std::wstring path) {
    while (path.size() > 3 && path.back() == L'\\') path.pop_back();
    // Each folder from the drive's down to `path` itself.
    for (std::size_t at = 3;; ++at) {
      at = path.find(L'\\', at);
      const std::wstring folder = path.substr(0, at);
      if (GetFileAttributesW(folder.c_str()) == INVALID_FILE_ATTRIBUTES) {
        if (!CreateDirectoryW((L"\\\\?\\" + folder).c_str(), nullptr)) break;
        made_.push_back(folder);
      }
      if (at == std::wstring::npos) break;
    }
  }
  ~MadeFolders() {
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) RemoveDirectoryW((L"\\\\?\\" + *it).c_str());
  }
  MadeFolders(const MadeFolders&) = delete;
  MadeFolders& operator=(const MadeFolders&) = delete;

 private:
  std::vector<std::wstring> made_;
};

TEST_P(TempValueTest, IsUsedAsGivenAndTheWorkFilesFollowIt) {
  const TempCase& c = GetParam();
  const MadeFolders folder(c.temp);
  const ScopedEnvW temp(L"TEMP", c.temp);
  const std::string dir = runner::sTempDirectory();
  EXPECT_EQ(dir, c.expected);
  EXPECT_EQ(runner::TempDirectoryNotice(), "");
  // The work-file names are appended to the directory as it is.
  EXPECT_EQ(runner::WorkFilesIn(dir).prg_source, c.expected + "\\__nes_file__.prg");
}

INSTANTIATE_TEST_SUITE_P(
    Values, TempValueTest,
    ::testing::Values(TempCase{"plain", L"C:\\Temp", "C:\\Temp"},
                      TempCase{"spaces", L"C:\\Temp Folder\\with spaces", "C:\\Temp Folder\\with spaces"},
                      TempCase{"trailing_backslash", L"C:\\Temp\\", "C:\\Temp\\"},
                      TempCase{"cyrillic_and_cjk", L"C:\\\u0422\u0435\u043c\u043f\\\u4e34\u65f6",
                               "C:\\\xd0\xa2\xd0\xb5\xd0\xbc\xd0\xbf\\\xe4\xb8\xb4\xe6\x97\xb6"},
                      // 259 characters and the NUL fill the 260-byte buffer exactly
                      // (in two names, since one name holds at most 255).
                      TempCase{"longest_that_fits", L"C:\\" + std::wstring(128, L'a') + L"\\" + std::wstring(127, L'a'),
                               "C:\\" + std::string(128, 'a') + "\\" + std::string(127, 'a')}),
    [](const ::testing::TestParamInfo<TempCase>& param_info) { return std::string(param_info.param.what); });

TEST(TempDirectoryTest, FallsBackToTheSystemFolderWhenTempIsUnsetOrTooLong) {
  std::string unset;
  {
    const ScopedEnvW temp(L"TEMP", std::nullopt);
    unset = runner::sTempDirectory();
  }
  // Not the unexpanded "%TEMP%", but a folder that is there.
  EXPECT_EQ(unset.find('%'), std::string::npos) << unset;
  EXPECT_TRUE(fs::is_directory(FromUtf8(unset))) << unset;

  for (const std::size_t length : {260u, 400u}) {
    const ScopedEnvW temp(L"TEMP", L"C:\\" + std::wstring(length - 3, L'b'));
    EXPECT_EQ(runner::sTempDirectory(), unset) << length << " characters";
  }

  // A TEMP that names no folder gives way to the system's, and says so.
  const ScopedEnvW temp(L"TEMP", L"C:\\no such folder");
  const std::string fallback = runner::sTempDirectory();
  EXPECT_TRUE(fs::is_directory(FromUtf8(fallback))) << fallback;
  EXPECT_EQ(runner::TempDirectoryNotice(),
            "TEMP is set to C:\\no such folder, which is not a folder; work files go to " + fallback + " instead.");
}

// ---------------------------------------------------------------------------
// The command line and work files the compressor sees

// A TEMP folder made inside a scratch folder; `suffix` is appended to the
// TEMP value as it is (a trailing backslash, say).
struct WorkDirCase {
  const char* what;
  std::wstring folder;
  std::wstring suffix;
};

void PrintTo(const WorkDirCase& c, std::ostream* os) { *os << c.what; }

class CompressorSeesTest : public ::testing::TestWithParam<WorkDirCase> {};

TEST_P(CompressorSeesTest, TheQuotedWorkFilesOfItsTempFolder) {
  const WorkDirCase& c = GetParam();
  const ScratchDir scratch;
  const fs::path temp_folder = scratch.path() / c.folder;
  fs::create_directory(temp_folder);
  const fs::path log = scratch.path() / "commands.txt";
  const ScopedEnvW temp(L"TEMP", temp_folder.wstring() + c.suffix);
  const ScopedEnvW child_log(L"QF_WIDE_APACK_LOG", log.wstring());

  std::string work_dir;
  {
    runner::Runner runner({.apack = wintest::WideApackExe()});
    std::string error;
    const auto files = runner.work_files(&error);
    ASSERT_TRUE(files) << error;
    work_dir = runner.work_dir();
    // The private directory sits directly in TEMP, joined as the text is.
    EXPECT_EQ(work_dir.rfind(Utf8(temp_folder) + Utf8(c.suffix) + "\\quillfold-", 0), 0u) << work_dir;
    EXPECT_TRUE(fs::is_directory(FromUtf8(work_dir)));

    const Bytes block = testing::MakeRom({.prg_count = 1});
    testing::WriteFile(FromUtf8(files->prg_source), block);
    EXPECT_TRUE(runner.RunApack(files->prg_source, files->prg_packed));
    EXPECT_EQ(testing::ReadFile(FromUtf8(files->prg_packed)), testing::CopyModeStream(block));
    const std::vector<std::string> commands = ReadUtf8Lines(log);
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0], "apack \"" + files->prg_source + "\" \"" + files->prg_packed + "\"");
    EXPECT_EQ(commands[0], runner::ApackCommandLine(files->prg_source, files->prg_packed));
  }
  EXPECT_FALSE(fs::exists(FromUtf8(work_dir))) << "the runner removes its directory";
}

INSTANTIATE_TEST_SUITE_P(
    Folders, CompressorSeesTest,
    ::testing::Values(WorkDirCase{"spaces", L"temp folder with spaces", L""},
                      WorkDirCase{"trailing_backslash", L"temp", L"\\"},
                      WorkDirCase{"cyrillic_and_cjk", L"\u0412\u0440\u0435\u043c\u0435\u043d\u043d\u0430\u044f "
                                                      L"\u4e34\u65f6\u6587\u4ef6",
                                  L""}),
    [](const ::testing::TestParamInfo<WorkDirCase>& param_info) { return std::string(param_info.param.what); });

TEST(WorkDirectoryTest, EachRunnerGetsItsOwnPrivateDirectory) {
  const ScratchDir scratch;
  const ScopedEnvW temp(L"TEMP", scratch.path().wstring());
  runner::Runner first;
  runner::Runner second;
  std::string error;
  ASSERT_TRUE(first.work_files(&error)) << error;
  ASSERT_TRUE(second.work_files(&error)) << error;
  EXPECT_NE(first.work_dir(), second.work_dir());
  EXPECT_EQ(FromUtf8(first.work_dir()).parent_path(), scratch.path());
  EXPECT_EQ(FromUtf8(second.work_dir()).parent_path(), scratch.path());
}

TEST(WorkDirectoryTest, ATempFolderThatIsNotThereGivesWayAndAGivenOneIsReportedByName) {
  const ScopedEnvW temp(L"TEMP", L"C:\\no such folder\\here");
  {
    runner::Runner runner;
    std::string error;
    ASSERT_TRUE(runner.work_files(&error)) << error;
    EXPECT_EQ(runner.work_dir().rfind(runner::sTempDirectory() + "\\quillfold-", 0), 0u) << runner.work_dir();
  }
  runner::Runner runner({.temp_dir = "C:\\no such folder\\here"});
  std::string error;
  EXPECT_FALSE(runner.work_files(&error));
  EXPECT_NE(error.find("C:\\no such folder\\here"), std::string::npos) << error;
}

// ---------------------------------------------------------------------------
// Finding programs

TEST(FindProgramTest, ApackIsFoundBesideTheProgram) {
  EXPECT_EQ(wintest::FromUtf8(runner::FindApack()), wintest::BinDir() / "apack.exe");
}

TEST(FindProgramTest, OtherBareNamesAreFoundOnPathWithTheirExtension) {
  const ScratchDir scratch;
  const fs::path source = scratch.path() / "in.bin";
  const fs::path packed = scratch.path() / "out.ap";
  testing::WriteFile(source, {1, 2, 3});
  const std::string command = "wide_apack \"" + Utf8(source) + "\" \"" + Utf8(packed) + "\"";
  runner::Runner runner;
  {
    const ScopedEnvW path(L"PATH", L"C:\\nowhere;\"" + wintest::BinDir().wstring() + L"\";C:\\windows");
    EXPECT_EQ(runner.ShellandWait(command, 0), 0);
    EXPECT_EQ(testing::ReadFile(packed), testing::CopyModeStream({1, 2, 3}));
  }
  {
    const ScopedEnvW path(L"PATH", L"C:\\nowhere");
    EXPECT_EQ(runner.ShellandWait(command, 0), -1);
  }
}

// ---------------------------------------------------------------------------
// ShellandWait

class ShellandWaitTest : public ::testing::Test {
 protected:
  ShellandWaitTest()
      : source_(scratch_.path() / "block.bin"), packed_(scratch_.path() / "block.ap") {
    testing::WriteFile(source_, testing::MakeRom({.prg_count = 1}));
  }

  std::string Command() const { return runner::ApackCommandLine(Utf8(source_), Utf8(packed_)); }

  runner::RunnerOptions Options(std::function<void()> hook) {
    return {.apack = wintest::WideApackExe(), .service_events = std::move(hook), .cancel = &cancel_};
  }

  ScratchDir scratch_;
  fs::path source_;
  fs::path packed_;
  std::atomic<bool> cancel_{false};
};

TEST_F(ShellandWaitTest, ReturnsTheChildsExitStatusOnceItHasEnded) {
  struct Case {
    const wchar_t* status;
    int expected;
  };
  for (const Case& c : {Case{L"0", 0}, Case{L"3", 3},
                        // STILL_ACTIVE, which a poll of the exit code cannot tell from a running child.
                        Case{L"259", 259},
                        // Ended by an access violation or a stack overflow: no status of its own.
                        Case{L"0xC0000005", -1}, Case{L"0xC00000FD", -1}}) {
    const ScopedEnvW mode(L"QF_WIDE_APACK", std::wstring(L"exit:") + c.status);
    runner::Runner runner(Options({}));
    EXPECT_EQ(runner.ShellandWait(Command(), 0), c.expected) << Narrow(c.status);
    EXPECT_TRUE(fs::exists(packed_)) << "returned before the child finished";
    fs::remove(packed_);
  }
}

TEST_F(ShellandWaitTest, ServicesTheHookAndThreadMessagesWhileTheChildRuns) {
  const ScopedEnvW mode(L"QF_WIDE_APACK", L"sleep:300");
  int calls = 0;
  bool saw_message = false;
  runner::Runner runner(Options([&] {
    ++calls;
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      if (message.message == WM_APP + 7) saw_message = true;
    }
  }));
  // A thread has a message queue once it has looked into it.
  MSG none;
  PeekMessageW(&none, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
  ASSERT_TRUE(PostThreadMessageW(GetCurrentThreadId(), WM_APP + 7, 0, 0));
  EXPECT_EQ(runner.ShellandWait(Command(), 0), 0);
  EXPECT_TRUE(fs::exists(packed_));
  EXPECT_GT(calls, 1);
  EXPECT_TRUE(saw_message) << "a message posted during the wait was not delivered";
}

TEST_F(ShellandWaitTest, CancelEndsTheChildAndLaunchesNoMore) {
  const ScopedEnvW mode(L"QF_WIDE_APACK", L"hang");
  const fs::path log = scratch_.path() / "commands.txt";
  const ScopedEnvW child_log(L"QF_WIDE_APACK_LOG", log.wstring());
  // Cancelled as soon as the child is seen at work.
  runner::Runner runner(Options([&] {
    if (fs::exists(packed_)) cancel_.store(true);
  }));
  EXPECT_EQ(runner.ShellandWait(Command(), 0), -1);
  // The child held the packed file unshared: it can go only once the child has.
  std::error_code error;
  EXPECT_TRUE(fs::remove(packed_, error)) << error.message();
  // Once cancelled, no further compressor is started.
  EXPECT_EQ(runner.ShellandWait(Command(), 0), -1);
  EXPECT_EQ(ReadUtf8Lines(log).size(), 1u);
  EXPECT_FALSE(fs::exists(packed_));
}

TEST_F(ShellandWaitTest, ATimeLimitEndsAChildThatDoesNotFinish) {
  const ScopedEnvW mode(L"QF_WIDE_APACK", L"hang");
  bool child_started = false;
  runner::Runner runner(Options([&] { child_started = child_started || fs::exists(packed_); }));
  // Long enough for Wine to start the child on a busy machine: the limit must
  // end a child that runs, not one that never got going.
  EXPECT_EQ(runner.ShellandWait(Command(), 6), -1);
  ASSERT_TRUE(child_started);
  std::error_code error;
  EXPECT_TRUE(fs::remove(packed_, error)) << error.message();
}

TEST_F(ShellandWaitTest, ACrashIsReportedAsACrashAtOnceWithNoDebuggerOrDialog) {
  // An exception nothing handles: no error report, no debugger and no dialog
  // (Wine starts its debugger, which holds the compressor on a dialog on the
  // display until the time limit), only the crash, as it happens.
  const ScopedEnvW mode(L"QF_WIDE_APACK", L"fault");
  runner::Runner runner(Options({}));
  EXPECT_EQ(runner.ShellandWait(Command(), 60), -1);
  EXPECT_NE(runner.failure().find(" was ended by exception 0xC0000005"), std::string::npos) << runner.failure();
  EXPECT_FALSE(fs::exists(packed_));
  // The next run, of a compressor that works, is not held up by it.
  const ScopedEnvW copy(L"QF_WIDE_APACK", L"copy");
  EXPECT_EQ(runner.ShellandWait(Command(), 60), 0);
  EXPECT_TRUE(fs::exists(packed_));
}

TEST_F(ShellandWaitTest, AMissingCompressorReturnsAtOnce) {
  int calls = 0;
  runner::RunnerOptions options = Options([&] { ++calls; });
  options.apack = Utf8(wintest::BinDir() / "no_such_apack.exe");
  runner::Runner runner(options);
  EXPECT_EQ(runner.ShellandWait(Command(), 0), -1);
  EXPECT_FALSE(runner.RunApack(Utf8(source_), Utf8(packed_)));
  EXPECT_EQ(calls, 0);
  EXPECT_FALSE(fs::exists(packed_));
}

}  // namespace
}  // namespace quillfold
