// Compressor faults seen through quillfold-cli: a compressor that is missing,
// not executable, writes nothing or an empty file, fails, crashes half way or
// hangs until the batch is interrupted costs only the file it hit. That file
// gets its failure line, an earlier packed ROM at its output path stays byte
// for byte, nothing new appears beside the inputs, and the batch goes on.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "tests/faults/faults.h"

namespace quillfold::faults {
namespace {

using testing::MakeRom;
using testing::ReadLines;
using testing::WriteFile;

class CompressorFault : public ::testing::Test {
 protected:
  using File = BatchFile;

  CompressorFault() {
    fs::create_directories(roms_);
    fs::create_directories(temp_);
    // Runs 1-2 are a's PRG and CHR, 3-4 b's, 5 c's PRG.
    const testing::RomShape shapes[] = {{.prg_count = 1, .chr_count = 1},
                                      {.prg_count = 2, .chr_count = 1, .flags6 = 0x10},
                                      {.prg_count = 1}};
    const char* names[] = {"a", "b", "c"};
    for (std::size_t i = 0; i < 3; ++i) {
      File file{(roms_ / (std::string(names[i]) + ".nes")).string(),
                (roms_ / (std::string(names[i]) + "_k.nes")).string(), MakeRom(shapes[i]),
                testing::EarlierPackedRom(100 + i, static_cast<std::uint8_t>('e' + i))};
      WriteFile(file.in, file.rom);
      WriteFile(file.out, file.earlier);
      files_.push_back(std::move(file));
    }
    listing_ = Listing(roms_);
  }

  // quillfold-cli on the three files, with the fault compressor's settings.
  Child Cli(std::vector<std::string> options, const std::string& program = CliPath()) const {
    Child child{.program = program,
                .args = std::move(options),
                .env = {{"TEMP", temp_.string()},
                        {"QF_FAULT_RUNS", runs_.string()},
                        {"QF_TEST_APACK_LOG", (scratch_.path() / "apack.log").string()}},
                .cwd = scratch_.path().string(),
                .out_file = scratch_.path() / "cli.out"};
    for (const File& file : files_) child.args.push_back(file.in);
    return child;
  }

  void SetFault(Child& child, const std::string& mode, int at) const {
    child.env["QF_FAULT_MODE"] = mode;
    child.env["QF_FAULT_AT"] = std::to_string(at);
  }

  // The result line a file must get.
  std::string ResultLine(const File& file, bool packed) const {
    if (!packed) return "Unable to pack " + file.in;
    return "Compressed NES file " + file.out + " down to " + std::to_string(CopyModePacked(file.rom).size()) +
           " bytes.";
  }

  // Each file packed or left its earlier output as it was; nothing else
  // changed beside the inputs, and the work folders are gone.
  void ExpectOutputs(const std::vector<bool>& packed, const std::string& label) const {
    for (std::size_t i = 0; i < files_.size(); ++i) {
      if (packed[i]) {
        EXPECT_EQ(Differs(files_[i].out, CopyModePacked(files_[i].rom)), "") << label << ": " << files_[i].out;
      } else {
        EXPECT_EQ(Differs(files_[i].out, files_[i].earlier), "") << label << ": the earlier " << files_[i].out;
      }
    }
    EXPECT_EQ(Listing(roms_), listing_) << label;
    EXPECT_TRUE(fs::is_empty(temp_)) << label << ": work files left in " << temp_;
  }

  testing::ScratchDir scratch_;
  const fs::path roms_ = scratch_.path() / "roms";
  const fs::path temp_ = scratch_.path() / "tmp";
  const fs::path runs_ = scratch_.path() / "runs";
  std::vector<File> files_;
  std::set<std::string> listing_;
};

// How the compressor is provided to the CLI.
enum class Provided {
  kFaultOnRun,               // --apack fault_apack, fault on one run (or every run)
  kNotExecutable,            // --apack names a copy of the compressor without execute bits
  kNowhere,                  // a copy of the CLI with no apack beside it, in libexec, or on PATH
  kNotExecutableEverywhere,  // a copy of the CLI, non-executable apack in all three places
  kBeside,                   // controls: an executable apack found in one of the three places
  kLibexec,
  kOnPath,
  kForeignBesideAndOnPath,  // installed layout: ours in libexec, another package's apack beside and on PATH
  kForeignOnly,             // another package's apack beside the CLI and on PATH, none of ours
};

// An `apack` of another package (Debian's atool has one in /usr/bin): it
// takes the two names as its own arguments, writes something and exits 0.
constexpr const char* kForeignApack =
    "#!/bin/sh\n"
    "if [ \"$1\" = --version ]; then echo 'apack (atool) 0.39.0'; exit 0; fi\n"
    "printf 'an archive of sorts' > \"$2\"\n";

TEST_F(CompressorFault, TheFileHitFailsAloneAndNothingIsLost) {
  struct Case {
    const char* name;
    Provided provided;
    const char* mode;
    int at;  // run number, 0 for every run
    int jobs;
    std::vector<bool> packed;
    // The line logged before each failed file's "Unable to pack", empty for
    // none; {apack} stands for the fault compressor, {app} for the folder of
    // the copied CLI.
    std::string reason = {};
  };
  const std::vector<bool> only_b = {true, false, true};
  const std::vector<bool> none = {false, false, false};
  const std::vector<bool> all = {true, true, true};
  const std::string kStatus3 = "The compressor {apack} exited with status 3";
  const std::string kSegv = "The compressor {apack} was ended by signal 11 (Segmentation fault)";
  const std::string kKilled = "The compressor {apack} was ended by signal 9 (Killed)";
  const std::string kNoFile = "The compressor {apack} exited with status 0 but wrote no packed file";
  const std::string kEmptyFile = "The compressor {apack} exited with status 0 but wrote an empty packed file";
  const std::string kRunaway =
      "The compressor {apack} wrote 67108864 bytes, more than the 16777215 a packed stream can hold";
  const std::string kNowhere =
      "No compressor: quillfold's apack was not found in {app}/bin/../libexec/quillfold, in {app}/bin or on PATH";
  const Case cases[] = {
      {"writes nothing, on b's PRG", Provided::kFaultOnRun, "nothing", 3, 1, only_b, kNoFile},
      {"writes nothing, on b's CHR", Provided::kFaultOnRun, "nothing", 4, 1, only_b, kNoFile},
      {"writes an empty file, on b's PRG", Provided::kFaultOnRun, "empty", 3, 1, only_b, kEmptyFile},
      {"writes an empty file, on b's CHR", Provided::kFaultOnRun, "empty", 4, 1, only_b, kEmptyFile},
      {"writes all but exits 3, on b's PRG", Provided::kFaultOnRun, "fail", 3, 1, only_b, kStatus3},
      {"writes all but exits 3, on b's CHR", Provided::kFaultOnRun, "fail", 4, 1, only_b, kStatus3},
      {"half written then SIGSEGV, on b's PRG", Provided::kFaultOnRun, "crash", 3, 1, only_b, kSegv},
      {"half written then SIGSEGV, on b's CHR", Provided::kFaultOnRun, "crash", 4, 1, only_b, kSegv},
      {"half written then SIGKILL, on b's PRG", Provided::kFaultOnRun, "kill", 3, 1, only_b, kKilled},
      {"half written then SIGKILL, on b's CHR", Provided::kFaultOnRun, "kill", 4, 1, only_b, kKilled},
      {"SIGKILL on the first run", Provided::kFaultOnRun, "kill", 1, 1, {false, true, true}, kKilled},
      {"SIGSEGV on the last run", Provided::kFaultOnRun, "crash", 5, 1, {true, true, false}, kSegv},
      {"unknown mode, exits 2, on b's CHR", Provided::kFaultOnRun, "no-such-mode", 4, 1, only_b,
       "The compressor {apack} exited with status 2: test_apack: unknown mode no-such-mode"},
      {"work folder removed during b's PRG", Provided::kFaultOnRun, "rmdir", 3, 1, only_b, kNoFile},
      {"work folder removed during b's CHR", Provided::kFaultOnRun, "rmdir", 4, 1, only_b, kNoFile},
      {"runaway: 64 MB for b's PRG", Provided::kFaultOnRun, "sparse:67108864", 3, 1, only_b, kRunaway},
      {"runaway: 64 MB for b's CHR", Provided::kFaultOnRun, "sparse:67108864", 4, 1, only_b, kRunaway},
      {"crashes on every run, -j 2", Provided::kFaultOnRun, "crash", 0, 2, none, kSegv},
      {"--apack not executable", Provided::kNotExecutable, "copy", 0, 1, none,
       "The compressor {app}/path/apack could not be started: Permission denied"},
      {"apack nowhere", Provided::kNowhere, "copy", 0, 1, none, kNowhere},
      {"apack nowhere, -j 3", Provided::kNowhere, "copy", 0, 3, none, kNowhere},
      {"apack not executable where looked for", Provided::kNotExecutableEverywhere, "copy", 0, 1, none, kNowhere},
      {"control: apack beside the CLI", Provided::kBeside, "copy", 0, 1, all},
      {"control: apack in ../libexec/quillfold", Provided::kLibexec, "copy", 0, 1, all},
      {"control: apack on PATH", Provided::kOnPath, "copy", 0, 1, all},
      {"installed, another apack beside and on PATH", Provided::kForeignBesideAndOnPath, "copy", 0, 1, all},
      {"only another package's apack, beside and on PATH", Provided::kForeignOnly, "copy", 0, 1, none,
       "No compressor: quillfold's apack was not found in {app}/bin/../libexec/quillfold, in {app}/bin "
       "({app}/bin/apack is another program) or on PATH ({app}/path/apack is another program)"},
  };
  int case_number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy of the CLI in a folder of its own for the cases that
    // need the search for apack to come up empty or succeed.
    const fs::path app = scratch_.path() / ("app" + std::to_string(case_number++));
    const fs::path bin = app / "bin";
    const fs::path libexec = app / "libexec" / "quillfold";
    const fs::path path_dir = app / "path";
    for (const fs::path& dir : {bin, libexec, path_dir}) fs::create_directories(dir);
    const fs::path cli_copy = bin / "quillfold-cli";
    fs::copy_file(CliPath(), cli_copy);

    std::vector<std::string> options = {"-j", std::to_string(c.jobs)};
    std::string program = CliPath();
    const auto plant = [&](const fs::path& where, bool executable) {
      fs::copy_file(FaultApackPath(), where / "apack");
      fs::permissions(where / "apack", executable ? fs::perms(0755) : fs::perms(0644));
    };
    std::optional<std::string> path_env = path_dir.string();
    switch (c.provided) {
      case Provided::kFaultOnRun:
        options.insert(options.end(), {"--apack", FaultApackPath()});
        path_env.reset();
        break;
      case Provided::kNotExecutable:
        plant(path_dir, false);
        options.insert(options.end(), {"--apack", (path_dir / "apack").string()});
        break;
      case Provided::kNowhere:
        program = cli_copy.string();
        break;
      case Provided::kNotExecutableEverywhere:
        for (const fs::path& where : {bin, libexec, path_dir}) plant(where, false);
        program = cli_copy.string();
        break;
      case Provided::kBeside:
        plant(bin, true);
        program = cli_copy.string();
        break;
      case Provided::kLibexec:
        plant(libexec, true);
        program = cli_copy.string();
        break;
      case Provided::kOnPath:
        plant(path_dir, true);
        program = cli_copy.string();
        break;
      case Provided::kForeignBesideAndOnPath:
      case Provided::kForeignOnly:
        for (const fs::path& where : {bin, path_dir}) {
          const std::string script = kForeignApack;
          WriteFile(where / "apack", Bytes(script.begin(), script.end()));
          fs::permissions(where / "apack", fs::perms(0755));
        }
        if (c.provided == Provided::kForeignBesideAndOnPath) plant(libexec, true);
        program = cli_copy.string();
        break;
    }
    Child child = Cli(options, program);
    SetFault(child, c.mode, c.at);
    if (path_env) child.env["PATH"] = *path_env;
    fs::remove(runs_);
    for (const File& file : files_) WriteFile(file.out, file.earlier);

    const Finished done = RunToEnd(child);
    std::vector<std::string> expected;
    const auto fill = [&](std::string text) {
      for (const auto& [name, value] : {std::pair<std::string, std::string>{"{apack}", FaultApackPath()},
                                        std::pair<std::string, std::string>{"{app}", app.string()}}) {
        for (std::size_t at; (at = text.find(name)) != std::string::npos;) text.replace(at, name.size(), value);
      }
      return text;
    };
    for (std::size_t i = 0; i < files_.size(); ++i) {
      if (!c.packed[i] && !c.reason.empty()) expected.push_back(fill(c.reason));
      expected.push_back(ResultLine(files_[i], c.packed[i]));
    }
    EXPECT_EQ(done.lines, expected) << done.err;
    const bool all_packed = std::find(c.packed.begin(), c.packed.end(), false) == c.packed.end();
    EXPECT_EQ(done.status, all_packed ? 0 : 1) << done.err;
    ExpectOutputs(c.packed, c.name);
    fs::remove_all(app);
  }
}

TEST_F(CompressorFault, WrongStreamsWithExitZeroAreCaughtByVerify) {
  // A compressor that exits 0 with a non-empty file cannot be told from a
  // good one by its result alone; --verify depacks every stream first.
  if (RealApackPath().empty()) GTEST_SKIP() << "the build has no apack";
  struct Case {
    const char* name;
    const char* mode;
    int at;
  };
  const Case cases[] = {
      {"64 bytes of garbage for b's PRG", "fixed:64", 3},
      {"64 bytes of garbage for b's CHR", "fixed:64", 4},
      {"b's PRG doubled, not packed", "grow", 3},
      {"b's CHR doubled, not packed", "grow", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(runs_);
    for (const File& file : files_) WriteFile(file.out, file.earlier);
    Child child = Cli({"-j", "1", "--verify", "--apack", FaultApackPath()});
    SetFault(child, c.mode, c.at);
    child.env["QF_FAULT_GOOD"] = RealApackPath();
    const Finished done = RunToEnd(child);
    EXPECT_EQ(done.status, 1) << done.out << done.err;
    ASSERT_EQ(done.lines.size(), 6u) << done.out;
    for (const std::size_t i : {0u, 2u}) {
      const File& file = files_[i];
      const std::size_t at = i == 0 ? 0 : 4;
      EXPECT_TRUE(done.lines[at].starts_with("Compressed NES file " + file.out + " down to ")) << done.lines[at];
      EXPECT_EQ(done.lines[at + 1], "Verified " + file.out);
      EXPECT_EQ(PackedRomProblem(ReadIfThere(file.out).value_or(Bytes{}), file.rom, false, &DepackWithApack), "")
          << file.out;
    }
    EXPECT_TRUE(done.lines[2].starts_with("Verification failed for " + files_[1].out + ": ")) << done.lines[2];
    EXPECT_EQ(done.lines[3], "Unable to pack " + files_[1].in);
    EXPECT_EQ(Differs(files_[1].out, files_[1].earlier), "") << "the earlier " << files_[1].out;
    EXPECT_EQ(Listing(roms_), listing_);
    EXPECT_TRUE(fs::is_empty(temp_));
  }
}

TEST_F(CompressorFault, HangEndsWithTheInterruptAndLeavesNothing) {
  struct Case {
    const char* name;
    int signal;
    bool to_group;  // as a terminal's Ctrl-C does
  };
  const Case cases[] = {
      {"SIGINT to the CLI", SIGINT, false},
      {"SIGINT to its process group (Ctrl-C)", SIGINT, true},
      {"SIGTERM to the CLI", SIGTERM, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(runs_);
    for (const File& file : files_) WriteFile(file.out, file.earlier);
    Child child = Cli({"-j", "1", "--apack", FaultApackPath()});
    child.new_group = c.to_group;
    SetFault(child, "hang", 3);  // b's PRG
    const pid_t cli = Start(child);
    ASSERT_GT(cli, 0);
    // The third run's line appears just before it starts to hang.
    std::vector<std::string> runs;
    for (int i = 0; i < 3000 && runs.size() < 3; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      runs = ReadLines(runs_);
    }
    ASSERT_EQ(runs.size(), 3u) << "the compressor never reached b's PRG";
    const pid_t hung = static_cast<pid_t>(std::stol(runs[2]));
    EXPECT_EQ(kill(hung, 0), 0) << "the hanging compressor is not running";
    ASSERT_EQ(kill(c.to_group ? -cli : cli, c.signal), 0);
    EXPECT_EQ(Wait(cli), 128 + c.signal);

    // a was packed before the hang; b was stopped, and so was c, not started
    // (the compressor leads a process group of its own: a Ctrl-C to the
    // CLI's group does not reach it, and the CLI ends it).
    std::vector<std::string> printed = ReadLines(child.out_file);
    ASSERT_EQ(printed.size(), 3u);
    EXPECT_EQ(printed[0], ResultLine(files_[0], true));
    EXPECT_EQ(printed[1], "Stopped before " + files_[1].in + " was packed.");
    EXPECT_EQ(printed[2], "Stopped before " + files_[2].in + " was packed.");
    ExpectOutputs({true, false, false}, c.name);
    EXPECT_NE(kill(hung, 0), 0) << "the hanging compressor outlived the CLI";
  }
}

}  // namespace
}  // namespace quillfold::faults
