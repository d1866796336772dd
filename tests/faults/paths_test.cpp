// Input paths that try to escape: names with quotes, spaces, newlines,
// leading dashes, shell characters or bytes that are not UTF-8 reach the
// compressor only as work files in the private work folder. Nothing in them
// is run by a shell or read as an option, and each packed ROM lands at its
// "_k.nes" path.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "cli/terminal.h"
#include "tests/faults/faults.h"

namespace quillfold::faults {
namespace {

using testing::MakeRom;
using testing::ReadLines;
using testing::WriteFile;

// Every file below `dir` whose name is one of `names`.
std::vector<fs::path> FindNamed(const fs::path& dir, const std::set<std::string>& names) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (names.contains(entry.path().filename().string())) found.push_back(entry.path());
  }
  return found;
}

// Names a shell would act on: each would create one of these files.
const std::set<std::string> kCanaries = {"pwned-1", "pwned-2", "pwned-3", "pwned-4", "pwned-5", "pwned-6",
                                         "pwned-7", "pwned-8", "pwned-t"};

class HostilePath : public ::testing::Test {
 protected:
  HostilePath() {
    fs::create_directories(roms_);
    fs::create_directories(cwd_);
  }

  // Runs the CLI with TEMP set to `temp` on `paths` (taken as they are).
  Finished Pack(const fs::path& temp, const std::vector<std::string>& paths,
                const std::vector<std::string>& before_paths = {}) const {
    fs::create_directories(temp);
    Child child{.args = {"--apack", testing::TestApackPath()},
                .env = {{"TEMP", temp.string()}, {"QF_TEST_APACK_LOG", apack_log_.string()}},
                .cwd = cwd_.string(),
                .out_file = scratch_.path() / "cli.out"};
    child.args.insert(child.args.end(), before_paths.begin(), before_paths.end());
    child.args.insert(child.args.end(), paths.begin(), paths.end());
    return RunToEnd(child);
  }

  // Each compressor run got exactly two arguments: the source and packed work
  // files of one block, in one private folder directly inside `temp`.
  void ExpectOnlyWorkFiles(const fs::path& temp, std::size_t runs) const {
    const std::vector<std::string> lines = ReadLines(apack_log_);
    EXPECT_EQ(lines.size(), runs);
    // The prefix, the run's tag (pid, start time, pid namespace) and
    // mkdtemp's six letters or digits.
    const auto private_dir = [](const std::string& name) {
      if (!name.starts_with("quillfold-")) return false;
      std::string_view rest = std::string_view(name).substr(10);
      for (int part = 0; part < 3; ++part) {
        const std::size_t dash = rest.find('-');
        if (dash == 0 || dash == std::string_view::npos ||
            !std::all_of(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(dash),
                         [](unsigned char c) { return std::isdigit(c) != 0; })) {
          return false;
        }
        rest.remove_prefix(dash + 1);
      }
      return rest.size() == 6 &&
             std::all_of(rest.begin(), rest.end(), [](unsigned char c) { return std::isalnum(c) != 0; });
    };
    for (const std::string& line : lines) {
      std::vector<std::string> fields;
      std::size_t start = 0;
      for (std::size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1) {
        fields.push_back(line.substr(start, tab - start));
      }
      fields.push_back(line.substr(start));
      ASSERT_EQ(fields.size(), 4u) << line;
      EXPECT_EQ(fields[0], "2") << line;
      const fs::path source = fields[1];
      const fs::path packed = fields[2];
      EXPECT_EQ(source.parent_path(), packed.parent_path()) << line;
      EXPECT_EQ(source.parent_path().parent_path(), temp) << line;
      EXPECT_TRUE(private_dir(source.parent_path().filename().string())) << line;
      const bool prg = source.filename() == "__nes_file__.prg" && packed.filename() == "__nes_file_prg__.ap";
      const bool chr = source.filename() == "__nes_file__.chr" && packed.filename() == "__nes_file_chr__.ap";
      EXPECT_TRUE(prg || chr) << line;
    }
  }

  testing::ScratchDir scratch_;
  const fs::path roms_ = scratch_.path() / "roms";
  const fs::path cwd_ = scratch_.path() / "cwd";
  const fs::path apack_log_ = scratch_.path() / "apack.log";
};

TEST_F(HostilePath, NamesReachNoShellAndNoOption) {
  const std::vector<std::string> names = {
      "it's \"quoted\".nes",
      "  two  spaces .nes",
      "new\nline.nes",
      "--trim.nes",
      "-j 2 --apack=x.nes",
      "$(touch pwned-1).nes",
      "`touch pwned-2`.nes",
      "a; touch pwned-3; b.nes",
      "a & touch pwned-4 &.nes",
      "a | touch pwned-5.nes",
      "*.nes",
      "\" \"$(touch pwned-6)\" \".nes",
      "x' ; touch pwned-7 ; '.nes",
      "tab\there.nes",
      "back\\slash.nes",
      "\xff\xfe not utf-8 \xc3.nes",
      "no extension $(touch pwned-8)",
  };
  std::vector<std::string> paths;
  std::vector<Bytes> roms;
  for (std::size_t i = 0; i < names.size(); ++i) {
    paths.push_back((roms_ / names[i]).string());
    roms.push_back(MakeRom({.prg_count = 1 + static_cast<int>(i % 2), .chr_count = 1}));
    WriteFile(paths.back(), roms.back());
  }
  const Finished done = Pack(scratch_.path() / "tmp", paths);
  EXPECT_EQ(done.status, 0) << done.out << done.err;
  for (std::size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    const std::string stem = names[i].ends_with(".nes") ? names[i].substr(0, names[i].size() - 4) : names[i];
    const fs::path out = roms_ / (stem + "_k.nes");
    EXPECT_EQ(Differs(out, CopyModePacked(roms[i])), "") << out;
    // Printed with its control characters escaped, each on a line of its own.
    const std::string line = "Compressed NES file " + cli::ShownInTerminal(out.string()) + " down to " +
                             std::to_string(CopyModePacked(roms[i]).size()) + " bytes.";
    EXPECT_NE(std::find(done.lines.begin(), done.lines.end(), line), done.lines.end()) << done.out;
  }
  EXPECT_EQ(done.lines.size(), names.size()) << done.out;
  // Inputs and outputs only: nothing a glob or a shell would have made.
  EXPECT_EQ(Listing(roms_).size(), 2 * names.size());
  EXPECT_EQ(FindNamed(scratch_.path(), kCanaries), std::vector<fs::path>{});
  EXPECT_TRUE(fs::is_empty(cwd_));
  EXPECT_TRUE(fs::is_empty(scratch_.path() / "tmp"));
  ExpectOnlyWorkFiles(scratch_.path() / "tmp", 2 * names.size());
}

TEST_F(HostilePath, RelativeNamesWithLeadingDashesAfterDoubleDash) {
  const std::vector<std::string> names = {"-rf.nes", "--help.nes", "-", "--"};
  // Relative to the CLI's current folder, as a shell passes them after "--".
  std::vector<Bytes> roms;
  for (const std::string& name : names) {
    roms.push_back(MakeRom({.prg_count = 1}));
    WriteFile(cwd_ / name, roms.back());
  }
  const Finished done = Pack(scratch_.path() / "tmp", names, {"--"});
  EXPECT_EQ(done.status, 0) << done.out << done.err;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string stem = names[i].ends_with(".nes") ? names[i].substr(0, names[i].size() - 4) : names[i];
    EXPECT_EQ(Differs(cwd_ / (stem + "_k.nes"), CopyModePacked(roms[i])), "") << names[i];
  }
  EXPECT_EQ(Listing(cwd_).size(), 2 * names.size());
  ExpectOnlyWorkFiles(scratch_.path() / "tmp", names.size());
}

TEST_F(HostilePath, NamesAtTheLengthLimit) {
  // A file name holds at most 255 bytes; the packed ROM's name is 2 longer
  // than the input's ("x.nes" gives "x_k.nes").
  struct Case {
    std::size_t input_length;
    bool packs;
  };
  const Case cases[] = {{200, true}, {240, true}, {253, true}, {254, false}, {255, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input_length);
    const std::string name = std::string(c.input_length - 4, 'n') + ".nes";
    const fs::path in = roms_ / name;
    const fs::path out = roms_ / (std::string(c.input_length - 4, 'n') + "_k.nes");
    const Bytes rom = MakeRom({.prg_count = 1, .chr_count = 1});
    WriteFile(in, rom);
    const std::set<std::string> before = Listing(roms_);
    fs::remove(apack_log_);
    const Finished done = Pack(scratch_.path() / "tmp", {in.string()});
    EXPECT_EQ(done.status, c.packs ? 0 : 1) << done.out;
    if (c.packs) {
      EXPECT_EQ(Differs(out, CopyModePacked(rom)), "");
      EXPECT_EQ(done.lines, std::vector<std::string>{"Compressed NES file " + out.string() + " down to " +
                                                     std::to_string(CopyModePacked(rom).size()) + " bytes."});
      std::set<std::string> expected = before;
      expected.insert(out.filename().string());
      EXPECT_EQ(Listing(roms_), expected);
    } else {
      ASSERT_FALSE(done.lines.empty());
      EXPECT_EQ(done.lines.back(), "Unable to pack " + in.string());
      EXPECT_EQ(Listing(roms_), before);
    }
    EXPECT_TRUE(fs::is_empty(scratch_.path() / "tmp"));
    fs::remove(in);
    std::error_code ignored;
    fs::remove(out, ignored);
  }
}

TEST_F(HostilePath, TemporaryDirectoryWithShellCharacters) {
  const std::string rom_path = (roms_ / "game.nes").string();
  const Bytes rom = MakeRom({.prg_count = 2, .chr_count = 1});
  WriteFile(rom_path, rom);
  // Packs: the work files are passed as whole arguments, whatever their folder holds.
  const fs::path temp = scratch_.path() / "t $(touch pwned-t) ; `x` & 'y' | *";
  const Finished done = Pack(temp, {rom_path});
  EXPECT_EQ(FindNamed(scratch_.path(), kCanaries), std::vector<fs::path>{});
  EXPECT_EQ(done.status, 0) << done.out << done.err;
  EXPECT_EQ(Differs(roms_ / "game_k.nes", CopyModePacked(rom)), "");
  EXPECT_TRUE(fs::is_empty(temp));
  ExpectOnlyWorkFiles(temp, 2);

  // A double quote could end a quoted word of the command line: such a
  // folder gives way to the system's, as one that is not a folder does, and
  // a notice says so; nothing is made in it.
  const fs::path quoted = scratch_.path() / "t \" x";
  fs::remove(apack_log_);
  fs::remove(roms_ / "game_k.nes");
  const Finished fell_back = Pack(quoted, {rom_path});
  EXPECT_EQ(fell_back.status, 0) << fell_back.out << fell_back.err;
  EXPECT_EQ(fell_back.err.rfind("quillfold-cli: TEMP is set to " + quoted.string() +
                                    ", whose path holds a double quote; work files go to /tmp instead.\n",
                                0),
            0u)
      << fell_back.err;
  EXPECT_EQ(Differs(roms_ / "game_k.nes", CopyModePacked(rom)), "");
  EXPECT_TRUE(fs::is_empty(quoted));
  EXPECT_TRUE(fs::exists(apack_log_));
}

}  // namespace
}  // namespace quillfold::faults
