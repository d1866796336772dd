// Nothing of the user's is replaced: a pack replaces only a packed ROM of ours
// (or anything, when forced), an unpack only a file that already holds what it
// would write (or anything, when forced); whatever else stands there is left
// byte for byte, with a line saying so.
#include <gtest/gtest.h>

#include <functional>

#ifndef _WIN32
#include <sys/stat.h>
#else
#include <windows.h>
#endif

#include "engine/claims.h"
#include "engine/existing.h"
#include "engine/unpack.h"
#include "tests/engine/fixture.h"

namespace quillfold::testing {
namespace {

namespace fs = std::filesystem;

using ExistingOutput = PackTest;

#ifdef _WIN32
// Another program holding a file open, sharing it with nobody.
class HeldOpen {
 public:
  explicit HeldOpen(const fs::path& path)
      : handle_(CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr)) {}
  ~HeldOpen() { CloseHandle(handle_); }
  HeldOpen(const HeldOpen&) = delete;
  HeldOpen& operator=(const HeldOpen&) = delete;
  bool held() const { return handle_ != INVALID_HANDLE_VALUE; }

 private:
  HANDLE handle_;
};

TEST_F(ExistingOutput, AFileAnotherProgramHoldsOpenIsSaidToBeInUse) {
  const std::string rom = PutRom(MakeRom({.prg_count = 1}), "g.nes");
  const std::string out = scratch_ / "g_k.nes";
  // An earlier packed ROM and a plain file: held open, neither is replaced,
  // forced or not, and neither is called something it is not.
  for (const Bytes& there : {EarlierPackedRom(40, 1), MakeRom({.prg_count = 2})}) {
    for (const bool force : {false, true}) {
      SCOPED_TRACE(force);
      WriteFile(out, there);
      context_->force = force;
      log_ = ActivityLog();
      {
        const HeldOpen other(out);
        ASSERT_TRUE(other.held());
        EXPECT_EQ(Pack(rom, out), 0);
      }
      EXPECT_EQ(lines(), std::vector<std::string>{"Cannot write " + out +
                                                  ": it is in use by another program; it was left as it is."});
      EXPECT_EQ(ReadFile(out), there);
      EXPECT_EQ(last_.kind, Outcome::Kind::kRefused) << "turned down as it is";
      ASSERT_EQ(last_.diagnostics.size(), 1u);
      EXPECT_EQ(last_.diagnostics[0].code, "in-use");
    }
  }
  // The ROM itself held open.
  fs::remove(out);
  log_ = ActivityLog();
  {
    const HeldOpen other(rom);
    ASSERT_TRUE(other.held());
    EXPECT_EQ(Pack(rom, out), 0);
  }
  EXPECT_EQ(lines(), std::vector<std::string>{"Cannot read " + rom + ": it is in use by another program"});
  ASSERT_EQ(last_.diagnostics.size(), 1u);
  EXPECT_EQ(last_.diagnostics[0].code, "in-use");
  EXPECT_FALSE(fs::exists(out));
}
#endif

TEST_F(ExistingOutput, AFileWrittenEarlierInTheDropIsRefusedNamingItsWriterUnderAnyName) {
  const std::string a = PutRom(MakeRom({.prg_count = 1}), "a.nes");
  const std::string b = PutRom(MakeRom({.prg_count = 2}), "b.nes");
  const std::string out = scratch_ / "a_k.nes";
  WrittenFiles written;
  context_->written = &written;
  context_->drop = 1;
  context_->written_for = a;
  ASSERT_GT(Pack(a, out), 0);
  const Bytes first = ReadFile(out);
  // Another name of that very file: what a folder that ignores case makes of
  // "A_k.nes", here a hard link.
  const std::string other = scratch_ / "other_k.nes";
  fs::create_hard_link(out, other);
  context_->written_for = b;
  log_ = ActivityLog();
  EXPECT_EQ(Pack(b, other), 0);
  EXPECT_EQ(last_.kind, Outcome::Kind::kRefused);
  ASSERT_EQ(last_.diagnostics.size(), 1u);
  EXPECT_EQ(last_.diagnostics[0].code, "output-written-earlier");
  EXPECT_EQ(last_.diagnostics[0].text, other + " was already written from " + a + " in this batch.");
  EXPECT_EQ(ReadFile(out), first);
  // A later drop is the user asking again: written anew.
  context_->drop = 2;
  EXPECT_GT(Pack(b, other), 0);
  EXPECT_NE(ReadFile(other), first);
}

TEST_F(ExistingOutput, OnlyAPackedRomOfOursIsReplacedUnlessForced) {
  const Bytes plain_rom = MakeRom({.prg_count = 1});
  Bytes aprg = EarlierPackedRom(40, 1);
  std::copy_n("APRG", 4, aprg.begin() + 12);
  Bytes tag_without_signature = EarlierPackedRom(40, 1);
  tag_without_signature[0] = 'X';
  struct Case {
    const char* what;
    std::function<void(const fs::path& out)> place;  // empty: nothing there
    bool ours;
  };
  std::vector<Case> cases = {
      {"nothing there", {}, true},
      {"an AP32 packed ROM", [](const fs::path& out) { WriteFile(out, EarlierPackedRom(40, 1)); }, true},
      {"an APRG packed ROM", [&](const fs::path& out) { WriteFile(out, aprg); }, true},
      {"a plain ROM", [&](const fs::path& out) { WriteFile(out, plain_rom); }, false},
      {"a text file", [](const fs::path& out) { WriteFile(out, {'h', 'i', '\n'}); }, false},
      {"an empty file", [](const fs::path& out) { WriteFile(out, {}); }, false},
      {"the tag without an iNES header", [&](const fs::path& out) { WriteFile(out, tag_without_signature); }, false},
  };
#ifndef _WIN32
  cases.insert(cases.end(), {
      {"a link to a packed ROM",
       [this](const fs::path& out) {
         WriteFile(scratch_.path() / "elsewhere.nes", EarlierPackedRom(40, 1));
         fs::create_symlink(scratch_.path() / "elsewhere.nes", out);
       },
       true},
      {"a link to a plain ROM",
       [&](const fs::path& out) {
         WriteFile(scratch_.path() / "elsewhere.nes", plain_rom);
         fs::create_symlink(scratch_.path() / "elsewhere.nes", out);
       },
       false},
      {"a dangling link", [this](const fs::path& out) { fs::create_symlink(scratch_.path() / "nowhere.nes", out); }, true},
  });
#endif
  const std::string in = PutRom(MakeRom({.prg_count = 1, .chr_count = 1}), "in.nes");
  for (const bool force : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (force ? ", forced" : ""));
      const fs::path out = scratch_.path() / "out_k.nes";
      fs::remove(out);
      fs::remove(scratch_.path() / "elsewhere.nes");
      if (c.place) c.place(out);
      const Bytes before = fs::exists(out) ? ReadFile(out) : Bytes{};
      log_ = ActivityLog();
      context_->force = force;
      const std::int32_t size = Pack(in, out.string());
      if (c.ours || force) {
        EXPECT_NE(size, 0) << ::testing::PrintToString(lines());
        EXPECT_TRUE(IsPackedRomFile(out.string()));
        EXPECT_TRUE(lines().empty()) << ::testing::PrintToString(lines());
      } else {
        EXPECT_EQ(size, 0);
        EXPECT_EQ(lines(), std::vector<std::string>{out.string() + " exists and is not a packed ROM: it was left as it is."});
        EXPECT_EQ(ReadFile(out), before);
      }
    }
  }
}

TEST_F(ExistingOutput, AFolderOrFifoIsNeverOpenedToBeTold) {
  const std::string in = PutRom(MakeRom({.prg_count = 1}), "in.nes");
  const fs::path folder = scratch_.path() / "folder_k.nes";
  fs::create_directory(folder);
  std::vector<fs::path> outs = {folder};
#ifndef _WIN32
  const fs::path fifo = scratch_.path() / "fifo_k.nes";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  outs.push_back(fifo);
#endif
  for (const fs::path& out : outs) {
    log_ = ActivityLog();
    EXPECT_FALSE(IsPackedRomFile(out.string()));  // would block on a FIFO with no writer
    EXPECT_EQ(Pack(in, out.string()), 0);
    EXPECT_EQ(lines(), std::vector<std::string>{out.string() + " exists and is not a packed ROM: it was left as it is."});
  }
}

TEST_F(ExistingOutput, AnUnpackReplacesOnlyWhatHoldsItsBytesUnlessForced) {
  const std::string in = PutRom(MakeRom({.prg_count = 1, .chr_count = 1}), "game.nes");
  const std::string packed = scratch_ / "game_k.nes";
  ASSERT_NE(Pack(in, packed), 0);
  const std::string out = UnpackedPath(packed);
  std::string why;
  ASSERT_NE(UnpackFile(packed, out, &why), 0) << why;
  const Bytes unpacked = ReadFile(out);

  struct Case {
    const char* what;
    std::optional<Bytes> before;  // nullopt: nothing there
    bool force;
    bool done;
  };
  const Case cases[] = {
      {"nothing there", std::nullopt, false, true},
      {"the same bytes", unpacked, false, true},
      {"other bytes", Bytes{1, 2, 3}, false, false},
      {"other bytes of the same size", Bytes(unpacked.size(), 9), false, false},
      {"other bytes, forced", Bytes{1, 2, 3}, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(out);
    if (c.before) WriteFile(out, *c.before);
    const Outcome outcome = UnpackRom(packed, {.force = c.force});
    const auto size = static_cast<std::int32_t>(outcome.bytes_out);
    const std::vector<std::string> logged = LogLines(outcome);
    if (c.done) {
      EXPECT_EQ(size, static_cast<std::int32_t>(unpacked.size()));
      EXPECT_EQ(ReadFile(out), unpacked);
      EXPECT_EQ(logged, std::vector<std::string>{"Unpacked " + packed + " into " + out + " (" +
                                                      std::to_string(unpacked.size()) + " bytes)."});
    } else {
      EXPECT_EQ(size, 0);
      EXPECT_EQ(ReadFile(out), *c.before);
      ASSERT_EQ(outcome.diagnostics.size(), 1u);
      EXPECT_EQ(outcome.diagnostics[0].code, "output-differs");
      EXPECT_EQ(logged, std::vector<std::string>{"Unable to unpack " + packed + ": " + out +
                                                      " exists and differs from the unpacked ROM: it was left as it is."});
    }
  }
}

}  // namespace
}  // namespace quillfold::testing
