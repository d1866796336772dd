// Disk faults seen through quillfold-cli: a read-only output folder, an output
// path taken by a folder, an output folder or temporary directory that fills
// up during a write, and a read-only temporary directory each fail only the
// files they touch, with the failure line, the earlier output intact and
// nothing new beside the inputs; a temporary directory whose path holds spaces
// and non-ASCII letters packs fine, and one that is missing or not a folder
// gives way to /tmp with one line saying so.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <random>

#include "engine/log.h"
#include "engine/pack.h"
#include "runner/runner.h"
#include "tests/faults/faults.h"

namespace quillfold::faults {
namespace {

using testing::MakeRom;
using testing::ReadLines;
using testing::WriteFile;

// One ROM of the batch.
struct Input {
  std::string in;
  std::string out;
  Bytes rom;
  Bytes earlier;
  bool packs = true;
  std::string reason;  // a line the file's failure must be explained by ("" for none)
};

// What a case sets up before the batch runs.
struct Scenario {
  std::vector<Input> inputs;
  std::map<std::string, std::optional<std::string>> env;
  std::vector<std::string> options;
  std::vector<Tmpfs> mounts;
  std::string skip;      // non-empty: why this case cannot run here
  fs::path temp;         // the temporary directory when it is a folder, checked empty afterwards
  std::vector<std::string> absent;  // text that must not appear in the output
  fs::path work_parent;  // where the private folders go when not in `temp`
  std::string notice;    // what standard error must begin with
};

// A ROM whose PRG does not compress: what the compressor writes is about as
// large as what it reads.
Bytes IncompressibleRom() {
  Bytes rom = MakeRom({.prg_count = 1});
  std::mt19937 random(7);
  for (std::size_t i = 16; i < rom.size(); ++i) rom[i] = static_cast<std::uint8_t>(random());
  return rom;
}

struct DiskCase {
  const char* name;
  Scenario (*make)(const fs::path& base);
};
void PrintTo(const DiskCase& c, std::ostream* out) { *out << c.name; }

class DiskFault : public ::testing::TestWithParam<DiskCase> {
 protected:
  testing::ScratchDir scratch_;
};

// Places a ROM and an earlier output beside it.
Input Place(const fs::path& dir, const std::string& name, Bytes rom, bool packs, std::string reason = {}) {
  fs::create_directories(dir);
  Input input{(dir / (name + ".nes")).string(), (dir / (name + "_k.nes")).string(), std::move(rom),
              testing::EarlierPackedRom(64, static_cast<std::uint8_t>(name[0])), packs, std::move(reason)};
  WriteFile(input.in, input.rom);
  WriteFile(input.out, input.earlier);
  return input;
}

std::string CannotWrite(const Input& input) { return "Cannot write " + input.out + ": "; }

// A read-only folder: a tmpfs remounted read-only for root (who ignores
// permission bits), the permission bits for anyone else. Files are placed
// by `fill` while it is still writable.
bool MakeReadOnly(Scenario& s, const fs::path& dir, const std::function<void()>& fill) {
  if (!IsRoot()) {
    fs::create_directories(dir);
    fill();
    fs::permissions(dir, fs::perms(0555));
    return true;
  }
  std::string why;
  std::optional<Tmpfs> mount = Tmpfs::Mount(dir, 1 << 20, &why);
  if (mount) {
    fill();
    if (mount->RemountReadOnly(&why)) {
      s.mounts.push_back(std::move(*mount));
      return true;
    }
  }
  s.skip = "root needs a read-only mount for this, and " + why;
  return false;
}

// A tmpfs of 64 KB on `dir`, filled once `fill` has placed its files so that
// only `left` bytes stay free.
bool MakeFull(Scenario& s, const fs::path& dir, std::int64_t left, const std::function<void()>& fill) {
  if (!IsRoot()) {
    s.skip = "filling a file system needs a tmpfs mount, which needs root";
    return false;
  }
  std::string why;
  std::optional<Tmpfs> mount = Tmpfs::Mount(dir, 64 * 1024, &why);
  if (!mount) {
    s.skip = why;
    return false;
  }
  fill();
  if (!mount->FillLeaving(left, &why)) {
    s.skip = why;
    return false;
  }
  s.mounts.push_back(std::move(*mount));
  return true;
}

Scenario ReadOnlyOutputFolder(const fs::path& base) {
  Scenario s;
  s.temp = base / "tmp";
  fs::create_directories(s.temp);
  if (!MakeReadOnly(s, base / "locked", [&] {
        Input victim = Place(base / "locked", "victim", MakeRom({.prg_count = 1, .chr_count = 1}), false);
        victim.reason = CannotWrite(victim);
        s.inputs.push_back(std::move(victim));
      })) {
    return s;
  }
  s.inputs.push_back(Place(base / "open", "next", MakeRom({.prg_count = 2}), true));
  return s;
}

Scenario OutputFolderFillsUp(const fs::path& base) {
  Scenario s;
  s.temp = base / "tmp";
  fs::create_directories(s.temp);
  // 16 KB of packed ROM into 8 KB of room.
  if (!MakeFull(s, base / "full", 8 * 1024, [&] {
        Input victim = Place(base / "full", "victim", IncompressibleRom(), false);
        victim.reason = CannotWrite(victim) + "No space left on device";
        s.inputs.push_back(std::move(victim));
      })) {
    return s;
  }
  s.inputs.push_back(Place(base / "open", "next", MakeRom({.prg_count = 1}), true));
  return s;
}

Scenario OutputPathIsAFolder(const fs::path& base) {
  Scenario s;
  s.temp = base / "tmp";
  fs::create_directories(s.temp);
  Input victim = Place(base / "roms", "victim", MakeRom({.prg_count = 1, .chr_count = 1}), false);
  fs::remove(victim.out);
  fs::create_directory(victim.out);
  WriteFile(fs::path(victim.out) / "keep", {1});
  // A folder is no packed ROM of ours: it is left before any work is done.
  victim.reason = victim.out + " exists and is not a packed ROM: it was left as it is.";
  s.inputs.push_back(std::move(victim));
  s.inputs.push_back(Place(base / "roms", "next", MakeRom({.prg_count = 1}), true));
  return s;
}

Scenario TempFullForTheWorkFiles(const fs::path& base) {
  Scenario s;
  // 16 KB of PRG into 4 KB of room.
  if (!MakeFull(s, base / "tmp", 4 * 1024, [] {})) return s;
  s.temp = base / "tmp";
  for (const char* name : {"first", "second"}) {
    s.inputs.push_back(Place(base / "roms", name, MakeRom({.prg_count = 1}), false, "Cannot write the work file "));
  }
  return s;
}

Scenario TempFillsWhileTheCompressorWrites(const fs::path& base) {
  Scenario s;
  if (RealApackPath().empty()) {
    s.skip = "the build has no apack";
    return s;
  }
  // The 16 KB source fits; the compressor's 16 KB and more of output does not.
  if (!MakeFull(s, base / "tmp", 20 * 1024, [] {})) return s;
  s.temp = base / "tmp";
  s.options = {"-j", "1", "--apack", RealApackPath()};
  s.absent = {"Cannot write the work file"};
  for (const char* name : {"first", "second"}) {
    s.inputs.push_back(Place(base / "roms", name, IncompressibleRom(), false));
  }
  return s;
}

Scenario TempReadOnly(const fs::path& base) {
  Scenario s;
  if (!MakeReadOnly(s, base / "tmp", [] {})) return s;
  s.temp = base / "tmp";
  const std::string reason = "Unable to use the temporary directory " + (base / "tmp").string() + ": ";
  for (const char* name : {"first", "second"}) {
    s.inputs.push_back(Place(base / "roms", name, MakeRom({.prg_count = 1}), false, reason));
  }
  return s;
}

// A TEMP that names no folder (removed, mistyped) gives way to the system's
// temporary folder, with one line on standard error saying so.
Scenario TempMissing(const fs::path& base) {
  Scenario s;
  const fs::path temp = base / "no-such-folder";
  s.env["TEMP"] = temp.string();
  s.work_parent = "/tmp";
  s.notice = "quillfold-cli: TEMP is set to " + temp.string() +
             ", which is not a folder; work files go to /tmp instead.\n";
  for (const char* name : {"first", "second"}) {
    s.inputs.push_back(Place(base / "roms", name, MakeRom({.prg_count = 1, .chr_count = 2}), true));
  }
  return s;
}

Scenario TempIsAFile(const fs::path& base) {
  Scenario s;
  const fs::path temp = base / "a-file";
  WriteFile(temp, {1, 2, 3});
  s.env["TEMP"] = std::nullopt;
  s.env["TMPDIR"] = temp.string();
  s.work_parent = "/tmp";
  s.notice = "quillfold-cli: TMPDIR is set to " + temp.string() +
             ", which is not a folder; work files go to /tmp instead.\n";
  for (const char* name : {"first", "second"}) {
    s.inputs.push_back(Place(base / "roms", name, MakeRom({.prg_count = 1}), true));
  }
  return s;
}

Scenario TempWithSpacesAndNonAscii(const fs::path& base) {
  Scenario s;
  s.temp = base / "Temp dir \xC3\xBCn\xC3\xAF \xE6\x97\xA5\xE6\x9C\xAC \xE2\x80\x94 x";  // "Temp dir üní 日本 — x"
  fs::create_directories(s.temp);
  s.inputs.push_back(Place(base / "roms", "first", MakeRom({.prg_count = 2, .chr_count = 1}), true));
  s.inputs.push_back(Place(base / "roms", "second", MakeRom({.prg_count = 16}), true));
  return s;
}

Scenario TmpdirWhenTempIsUnset(const fs::path& base) {
  Scenario s;
  s.temp = base / "tmp dir \xC3\xB1";
  fs::create_directories(s.temp);
  s.env["TEMP"] = std::nullopt;
  s.env["TMPDIR"] = s.temp.string();
  s.inputs.push_back(Place(base / "roms", "first", MakeRom({.prg_count = 1, .chr_count = 1}), true));
  return s;
}

TEST_P(DiskFault, OnlyTheFilesTouchedFailAndNothingIsLost) {
  const fs::path base = scratch_.path();
  Scenario s = GetParam().make(base);
  if (!s.skip.empty()) GTEST_SKIP() << s.skip;

  std::map<fs::path, std::set<std::string>> listings;
  for (const Input& input : s.inputs) listings[fs::path(input.in).parent_path()] = {};
  for (auto& [dir, names] : listings) names = Listing(dir);

  const fs::path apack_log = base / "apack.log";
  Child child{.args = {}, .env = s.env, .cwd = base.string(), .out_file = base / "cli.out"};
  if (!s.temp.empty() && !child.env.contains("TEMP")) child.env["TEMP"] = s.temp.string();
  child.env["QF_TEST_APACK_LOG"] = apack_log.string();
  child.args = s.options.empty() ? std::vector<std::string>{"--apack", testing::TestApackPath()} : s.options;
  for (const Input& input : s.inputs) child.args.push_back(input.in);
  const Finished done = RunToEnd(child);

  bool all_packed = true;
  std::size_t at = 0;  // where the next file's lines may start
  for (const Input& input : s.inputs) {
    SCOPED_TRACE(input.in);
    all_packed = all_packed && input.packs;
    const std::string result = input.packs ? "Compressed NES file " + input.out + " down to " +
                                                 std::to_string(CopyModePacked(input.rom).size()) + " bytes."
                                           : "Unable to pack " + input.in;
    const auto line = std::find(done.lines.begin() + static_cast<std::ptrdiff_t>(at), done.lines.end(), result);
    ASSERT_NE(line, done.lines.end()) << "no line '" << result << "' in:\n" << done.out << done.err;
    const auto first = done.lines.begin() + static_cast<std::ptrdiff_t>(at);
    if (!input.reason.empty()) {
      const bool explained = std::any_of(first, line, [&](const std::string& l) { return l.starts_with(input.reason); });
      EXPECT_TRUE(explained) << "no line starting '" << input.reason << "' before its result in:\n" << done.out;
    }
    at = static_cast<std::size_t>(line - done.lines.begin()) + 1;
    if (input.packs) {
      if (s.options.empty()) {
        EXPECT_EQ(Differs(input.out, CopyModePacked(input.rom)), "");
      }
    } else {
      if (fs::is_directory(input.out)) {
        EXPECT_EQ(Listing(input.out), std::set<std::string>{"keep"}) << "the folder in the output's place changed";
      } else {
        EXPECT_EQ(Differs(input.out, input.earlier), "") << "the earlier output changed";
      }
    }
  }
  EXPECT_EQ(at, done.lines.size()) << "lines after the last result:\n" << done.out;
  EXPECT_EQ(done.status, all_packed ? 0 : 1) << done.err;
  for (const std::string& text : s.absent) EXPECT_EQ(done.out.find(text), std::string::npos) << done.out;
  for (const auto& [dir, names] : listings) EXPECT_EQ(Listing(dir), names) << dir;
  if (!s.temp.empty()) {
    std::set<std::string> left = Listing(s.temp);
    left.erase(".filler");
    EXPECT_TRUE(left.empty()) << "left in the temporary directory: " << ::testing::PrintToString(left);
  }
  // Whatever reached the compressor was a work file in a private folder inside the temporary directory,
  // and that folder is gone.
  const fs::path parent = s.work_parent.empty() ? s.temp : s.work_parent;
  for (const std::string& run : ReadLines(apack_log)) {
    EXPECT_EQ(run.rfind("2\t" + (parent / "quillfold-").string(), 0), 0u) << run;
    const std::string source = run.substr(2, run.find('\t', 2) - 2);
    EXPECT_FALSE(fs::exists(fs::path(source).parent_path())) << run;
  }
  if (!s.notice.empty()) {
    EXPECT_TRUE(done.err.starts_with(s.notice)) << done.err;
    EXPECT_EQ(done.err.find(s.notice, 1), std::string::npos) << "said more than once:\n" << done.err;
  }
  if (all_packed) {
    EXPECT_FALSE(ReadLines(apack_log).empty());
  }
}

// A window keeps one runner, and so one work folder, for as long as it is
// open; a cleaner of temporary files may remove that folder meanwhile.
TEST(WorkFolder, RemovedBetweenPacksIsMadeAgain) {
  const testing::ScratchDir scratch;
  const fs::path temp = scratch.path() / "tmp";
  fs::create_directories(temp);
  const testing::ScopedEnv mode("QF_TEST_APACK", "copy");
  const Bytes rom = MakeRom({.prg_count = 2, .chr_count = 1});
  const std::string in = (scratch.path() / "game.nes").string();
  WriteFile(in, rom);
  {
    runner::Runner runner({.temp_dir = temp.string(), .apack = testing::TestApackPath()});
    for (int pack = 0; pack < 3; ++pack) {
      SCOPED_TRACE(pack);
      PackContext context{runner, {}, {}};
      const fs::path out = scratch.path() / ("game-" + std::to_string(pack) + "_k.nes");
      const Outcome outcome = PackFile(in, out.string(), context);
      EXPECT_EQ(outcome.bytes_out, static_cast<std::int64_t>(CopyModePacked(rom).size()))
          << ::testing::PrintToString(LogLines(outcome));
      EXPECT_EQ(Differs(out, CopyModePacked(rom)), "");
      fs::remove_all(runner.work_dir());
    }
  }
  EXPECT_TRUE(fs::is_empty(temp));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, DiskFault,
    ::testing::Values(DiskCase{"ReadOnlyOutputFolder", &ReadOnlyOutputFolder},
                      DiskCase{"OutputFolderFillsUp", &OutputFolderFillsUp},
                      DiskCase{"OutputPathIsAFolder", &OutputPathIsAFolder},
                      DiskCase{"TempFullForTheWorkFiles", &TempFullForTheWorkFiles},
                      DiskCase{"TempFillsWhileTheCompressorWrites", &TempFillsWhileTheCompressorWrites},
                      DiskCase{"TempReadOnly", &TempReadOnly},
                      DiskCase{"TempMissing", &TempMissing},
                      DiskCase{"TempIsAFile", &TempIsAFile},
                      DiskCase{"TempWithSpacesAndNonAscii", &TempWithSpacesAndNonAscii},
                      DiskCase{"TmpdirWhenTempIsUnset", &TmpdirWhenTempIsUnset}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace quillfold::faults
