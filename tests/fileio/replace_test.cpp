// fileio's whole-file replacement: what a write does to each kind of thing already at
// the path (nothing, a file, a link, a device, a FIFO), the system's reason
// when it fails, and that a failure leaves no file behind.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <set>
#include <thread>

#include "fileio/fileio.h"
#include "tests/support/support.h"

#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace quillfold::testing {
namespace {

namespace fs = std::filesystem;
using fileio::InPlaceLimits;
using fileio::ReplaceFile;
using fileio::WriteWholeFile;

// `kBoth` is `kHead` followed by `kBody`, 4 + 5 = 9 bytes. ReplaceFile takes the two parts
// separately, so a change to either one has to be made in `kBoth` too.
const Bytes kHead = {'h', 'e', 'a', 'd'};
const Bytes kBody = {'b', 'o', 'd', 'y', '!'};
const Bytes kBoth = {'h', 'e', 'a', 'd', 'b', 'o', 'd', 'y', '!'};

TEST(ReplaceFile, WritesHeadThenBodyOverWhatWasThere) {
  const ScratchDir scratch;
  const fs::path dir = scratch.path();
  struct Case {
    const char* what;
    std::function<void(const fs::path& at)> place;  // puts something at the path first
  };
  // The longer file matters most: if the 9 new bytes were written over the 100 old ones without
  // cutting the file, 91 bytes of value 7 would follow them and the comparison with `kBoth` would
  // fail.
  const Case cases[] = {
      {"nothing", [](const fs::path&) {}},
      {"a shorter file", [](const fs::path& at) { WriteFile(at, {1}); }},
      {"a longer file", [](const fs::path& at) { WriteFile(at, Bytes(100, 7)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path target = dir / "out.nes";
    // Each case starts from an empty folder. In the first round there is nothing to remove, which
    // fs::remove reports by returning false, not as an error.
    fs::remove(target);
    c.place(target);
    std::string why;
    ASSERT_TRUE(ReplaceFile(target.string(), kHead, kBody, &why)) << why;
    EXPECT_EQ(ReadFile(target), kBoth);
    // The exact listing also shows that no temporary file was left beside the target.
    EXPECT_EQ(Listing(dir), std::set<std::string>{"out.nes"});
  }
}

TEST(ReplaceFile, SyncsTheNewFileBeforeTheRenameAndTheFolderAfter) {
  const ScratchDir scratch;
  const fs::path target = scratch.path() / "out.nes";
  struct Seen {
    std::string step;
    fs::path path;
    Bytes content;  // of the file synced, as it was synced
  };
  std::vector<Seen> seen;
  // The content has to be read inside the callback, while the "sync file" step is being reported:
  // the file has another name at that moment, and the rename then takes that name away.
  fileio::ObserveDurableSteps([&](const std::string& step, const fs::path& path) {
    seen.push_back({step, path, step == "sync file" ? ReadFile(path) : Bytes{}});
  });
  // The order counts: nothing removes the target between rounds, so only the first one finds the
  // path free. The second puts a single byte there, so that the result of the first round cannot
  // pass for a new write.
  for (const bool existed : {false, true}) {
    SCOPED_TRACE(existed);
    seen.clear();
    if (existed) WriteFile(target, {1});
    std::string why;
    ASSERT_TRUE(ReplaceFile(target.string(), kHead, kBody, &why)) << why;
#ifdef _WIN32
    // On Windows the rename step is itself write-through, so two steps are expected and no folder
    // sync follows. The size is asserted first because the lines below index into `seen`.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].step, "rename write-through");
#else
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[1].step, "rename");
    EXPECT_EQ(seen[2].step, "sync folder");
    EXPECT_EQ(seen[2].path, scratch.path());
#endif
    EXPECT_EQ(seen[0].step, "sync file");
    // The file synced lies in the target's own folder under another name, which keeps the rename
    // within one file system. It already holds all 9 bytes at the sync, so the target's name never
    // refers to a half-written file.
    EXPECT_EQ(seen[0].path.parent_path(), scratch.path());
    EXPECT_NE(seen[0].path, target);
    EXPECT_EQ(seen[0].content, kBoth);
    EXPECT_EQ(seen[1].path, target);
  }
  // The callback captures `seen` by reference, so it has to be replaced before that vector goes
  // out of scope.
  fileio::ObserveDurableSteps({});
}

TEST(ReplaceFileUnflushed, RenamesTheWholeFileIntoPlaceWithoutAFlush) {
  const ScratchDir scratch;
  const fs::path target = scratch.path() / "out.ap";
  std::vector<std::string> steps;
  fileio::ObserveDurableSteps([&](const std::string& step, const fs::path&) { steps.push_back(step); });
  for (const bool existed : {false, true}) {
    SCOPED_TRACE(existed);
    if (existed) WriteFile(target, {1});
    std::string why;
    ASSERT_TRUE(fileio::ReplaceFileUnflushed(target.string(), kBoth, &why)) << why;
    EXPECT_EQ(ReadFile(target), kBoth);
    EXPECT_EQ(Listing(scratch.path()), std::set<std::string>{"out.ap"});
  }
  // `steps` is not cleared between the rounds, so this covers both of them: neither a sync nor a
  // rename may be reported on this path.
  EXPECT_EQ(steps, std::vector<std::string>{});
  fileio::ObserveDurableSteps({});

  std::string why;
  // With its parent folder absent the write has to fail with a reason. The listing after it still
  // shows only the file from the rounds above, so the folder was not created either.
  EXPECT_FALSE(fileio::ReplaceFileUnflushed((scratch.path() / "missing" / "out.ap").string(), kBoth, &why));
  EXPECT_FALSE(why.empty());
  EXPECT_EQ(Listing(scratch.path()), std::set<std::string>{"out.ap"});
}

// 255 bytes is the usual limit for one file name. A temporary name made by adding a suffix to the
// target's name would be too long here, so this fails if the temporary name grows with the
// target's.
TEST(ReplaceFile, NameOfTheLongestLengthAFolderTakes) {
  const ScratchDir scratch;
  const std::string name(255, 'n');
  std::string why;
  ASSERT_TRUE(ReplaceFile((scratch.path() / name).string(), kHead, kBody, &why)) << why;
  EXPECT_EQ(ReadFile(scratch.path() / name), kBoth);
  EXPECT_EQ(Listing(scratch.path()), std::set<std::string>{name});
}

#ifndef _WIN32
TEST(ReplaceFile, KeepsThePermissionBitsOfTheFileItReplaces) {
  const ScratchDir scratch;
  const fs::path target = scratch.path() / "out.nes";
  struct Case {
    fs::perms before;
    fs::perms after;
  };
  const Case cases[] = {
      {fs::perms(0600), fs::perms(0600)},
      {fs::perms(0640), fs::perms(0640)},
      {fs::perms(0755), fs::perms(0755)},
      {fs::perms(04755), fs::perms(0755)},  // set-user-ID is not carried over
  };
  for (const Case& c : cases) {
    WriteFile(target, {1, 2});
    // The mode is set after the write and replaces all the bits, so neither the umask nor the mode
    // left by the previous round affects the case.
    fs::permissions(target, c.before);
    std::string why;
    ASSERT_TRUE(ReplaceFile(target.string(), kHead, kBody, &why)) << why;
    EXPECT_EQ(fs::status(target).permissions(), c.after);
    EXPECT_EQ(ReadFile(target), kBoth);
  }
}

TEST(ReplaceFile, FollowsLinksAndWritesDevicesAndFifosInPlace) {
  const ScratchDir scratch;
  const fs::path dir = scratch.path();
  fs::create_directory(dir / "real");
  struct Case {
    const char* what;
    std::string name;               // the path written, in `dir`
    std::function<void()> place;    // what is there before
    fs::file_type stays;            // what the path still is afterwards
    fs::path lands;                 // where the bytes end up (empty: not a file to read)
  };
  // Relative link texts such as "real/a.nes" are resolved from the folder that holds the link, not
  // from the working directory. The chain mixes a relative link with an absolute one, and
  // "ahead.nes" expects the write to create the file its link names.
  const Case cases[] = {
      {"link to a file", "link.nes",
       [&] {
         WriteFile(dir / "real" / "a.nes", {9});
         fs::create_symlink("real/a.nes", dir / "link.nes");
       },
       fs::file_type::symlink, dir / "real" / "a.nes"},
      {"link to a link to a file", "chain.nes",
       [&] {
         WriteFile(dir / "real" / "b.nes", Bytes(50, 9));
         fs::create_symlink(dir / "real" / "b.nes", dir / "real" / "b-link");
         fs::create_symlink("real/b-link", dir / "chain.nes");
       },
       fs::file_type::symlink, dir / "real" / "b.nes"},
      {"link to nothing yet", "ahead.nes", [&] { fs::create_symlink("real/c.nes", dir / "ahead.nes"); },
       fs::file_type::symlink, dir / "real" / "c.nes"},
      {"link to a device", "null.nes", [&] { fs::create_symlink("/dev/null", dir / "null.nes"); },
       fs::file_type::symlink, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.place();
    std::string why;
    ASSERT_TRUE(ReplaceFile((dir / c.name).string(), kHead, kBody, &why)) << why;
    // symlink_status looks at the link itself; fs::status would follow it and report a regular
    // file even if the link had been replaced by one.
    EXPECT_EQ(fs::symlink_status(dir / c.name).type(), c.stays);
    if (!c.lands.empty()) {
      EXPECT_EQ(ReadFile(c.lands), kBoth);
    }
  }
  EXPECT_TRUE(fs::is_character_file(fs::symlink_status("/dev/null")));
  // The cases share one folder and are not cleaned up, so these two listings check them all
  // together: no temporary file may remain beside a link or beside the file it leads to.
  EXPECT_EQ(Listing(dir), (std::set<std::string>{"real", "link.nes", "chain.nes", "ahead.nes", "null.nes"}));
  EXPECT_EQ(Listing(dir / "real"), (std::set<std::string>{"a.nes", "b.nes", "b-link", "c.nes"}));

  // A FIFO is written into: what a reader on the other end gets is the file.
  const fs::path fifo = dir / "fifo.nes";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // A plain open for reading would block until a writer came, and the writer starts only further
  // down. With O_NONBLOCK it returns at once, and the read end is there before ReplaceFile opens
  // the FIFO.
  const int read_end = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(read_end, 0);
  ASSERT_EQ(fcntl(read_end, F_SETFL, 0), 0);  // the reads below wait for data
  Bytes read_back;
  std::thread reader([&] {
    // Before the writer has opened its end, a read would find the end of
    // the file at once; poll waits for the writer's data or its close.
    pollfd ready{read_end, POLLIN, 0};
    std::uint8_t chunk[256];
    // The loop ends when read returns 0, once the writer has closed its end and the pipe is empty.
    // poll reports that hang-up even though only POLLIN was asked for.
    for (ssize_t n; poll(&ready, 1, -1) == 1 && (n = read(read_end, chunk, sizeof chunk)) > 0;) {
      read_back.insert(read_back.end(), chunk, chunk + n);
    }
  });
  std::string why;
  EXPECT_TRUE(ReplaceFile(fifo.string(), kHead, kBody, &why)) << why;
  // `read_back` belongs to the reader thread until this join, so it is compared only afterwards.
  reader.join();
  close(read_end);
  EXPECT_EQ(read_back, kBoth);
  EXPECT_TRUE(fs::is_fifo(fs::symlink_status(fifo)));
}

// A write in place never waits for good: a FIFO nobody reads fails at once,
// and one whose reader takes nothing fails once it has taken nothing for the
// stall limit, or as soon as the write is cancelled.
TEST(ReplaceFile, AFifoNeverHoldsTheWriteForGood) {
  const ScratchDir scratch;
  const fs::path fifo = scratch.path() / "fifo_k.nes";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const Bytes big(1 << 20, 7);  // far more than the pipe holds
  std::atomic<bool> cancel{false};
  struct Case {
    const char* what;
    bool reader;  // a reader is there, and reads nothing
    InPlaceLimits limits;
    bool cancel_soon;
    std::string reason;
  };
  const Case cases[] = {
      {"nobody reads", false, {}, false, "No such device or address"},
      {"the reader takes nothing for a second", true, {.cancel = nullptr, .stall = std::chrono::seconds(1)}, false,
       "it took no data for 1 s"},
      {"cancelled while the reader takes nothing", true, {.cancel = &cancel, .stall = {}}, true,
       "stopped before it was written"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    cancel = false;
    const int read_end = c.reader ? open(fifo.c_str(), O_RDONLY | O_NONBLOCK) : -1;
    std::thread canceller([&] {
      if (!c.cancel_soon) return;
      // Cancelled once the write has begun: its first bytes are in the pipe.
      pollfd written{read_end, POLLIN, 0};
      while (poll(&written, 1, -1) < 0 && errno == EINTR) {
      }
      cancel = true;
    });
    std::string why;
    EXPECT_FALSE(ReplaceFile(fifo.string(), big, {}, &why, {}, c.limits));
    EXPECT_EQ(why, c.reason);
    canceller.join();
    if (read_end >= 0) close(read_end);
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(fifo)));
  }
}

TEST(ReplaceFile, FailuresGiveTheSystemsReasonAndLeaveNothing) {
  const ScratchDir scratch;
  const fs::path dir = scratch.path();
  // Writes to /dev/full fail with ENOSPC, which gives a full disk without filling one. The two
  // loop links name each other, so following them ends in ELOOP.
  fs::create_symlink("/dev/full", dir / "full.nes");
  fs::create_symlink("loop-b", dir / "loop-a");
  fs::create_symlink("loop-a", dir / "loop-b");
  fs::create_directory(dir / "folder.nes");
  WriteFile(dir / "folder.nes" / "keep", {1});
  // Taken once the setup is done and compared after each failure, so a leftover temporary file or
  // a newly made "missing" folder would show up.
  const std::set<std::string> before = Listing(dir);
  struct Case {
    std::string path;
    std::string reason;
  };
  const Case cases[] = {
      {(dir / "full.nes").string(), "No space left on device"},
      {(dir / "missing" / "out.nes").string(), "No such file or directory"},
      {(dir / "folder.nes").string(), "Is a directory"},
      {(dir / "loop-a").string(), "Too many levels of symbolic links"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::string why;
    EXPECT_FALSE(ReplaceFile(c.path, kHead, kBody, &why));
    EXPECT_EQ(why, c.reason);
    EXPECT_EQ(Listing(dir), before);
  }
  // The outer listing shows only that the folder still exists; this one shows that its content was
  // left alone too.
  EXPECT_EQ(Listing(dir / "folder.nes"), std::set<std::string>{"keep"});
  EXPECT_TRUE(fs::is_character_file(fs::symlink_status("/dev/full")));
}

TEST(WriteWholeFile, GivesTheSystemsReason) {
  const ScratchDir scratch;
  std::string why;
  EXPECT_FALSE(WriteWholeFile("/dev/full", kBoth, &why));
  EXPECT_EQ(why, "No space left on device");
  // `why` still holds the text of the first failure here, so the exact match below also shows that
  // a new reason replaces the old one and is not added to it.
  EXPECT_FALSE(WriteWholeFile((scratch.path() / "missing" / "x").string(), kBoth, &why));
  EXPECT_EQ(why, "No such file or directory");
  ASSERT_TRUE(WriteWholeFile((scratch.path() / "x").string(), kBoth, &why)) << why;
  EXPECT_EQ(ReadFile(scratch.path() / "x"), kBoth);
}
#endif

}  // namespace
}  // namespace quillfold::testing
