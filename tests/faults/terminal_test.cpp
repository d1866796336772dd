// quillfold-cli's status line on a real terminal (a pty) fits it: names in
// wide characters (CJK, emoji) count two columns and combining marks none,
// so the line never wraps and a cut name fills the room there is; and when
// the terminal is made narrower during the run (SIGWINCH), every later
// drawing fits the new width.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "cli/text.h"
#include "tests/faults/faults.h"

extern char** environ;

namespace quillfold::faults {
namespace {

using testing::MakeRom;
using testing::WriteFile;

std::string Repeat(const std::string& text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

// What a run printed on its terminal, cut where the cursor goes back to the
// start of a line: status drawings end in a lone "\r", log lines in "\n".
struct Drawn {
  std::string text;
  std::size_t offset;  // where it begins in the output
  bool log_line;
};

std::vector<Drawn> Split(const std::string& output) {
  std::vector<Drawn> parts;
  std::size_t start = 0;
  for (std::size_t at = 0; at <= output.size(); ++at) {
    if (at < output.size() && output[at] != '\r' && output[at] != '\n') continue;
    const bool log_line = at < output.size() && (output[at] == '\n' || output.compare(at, 2, "\r\n") == 0);
    if (at > start) parts.push_back({output.substr(start, at - start), start, log_line});
    if (at + 1 < output.size() && output.compare(at, 2, "\r\n") == 0) ++at;
    start = at + 1;
  }
  return parts;
}

class StatusLineOnATerminal : public ::testing::Test {
 protected:
  StatusLineOnATerminal() {
    fs::create_directories(roms_);
    fs::create_directories(temp_);
    // Wide characters, combining marks (two code points to a column), emoji.
    for (const std::string& name : {Repeat("\u6f22\u5b57", 15), Repeat("e\u0301", 40), Repeat("\U0001f3ae", 25),
                                    Repeat("\u30b2\u30fc\u30e0", 10), Repeat("a\u0300\u0301", 30)}) {
      const fs::path rom = roms_ / (name + ".nes");
      WriteFile(rom, MakeRom({.prg_count = 1}));
      roms_given_.push_back(rom.string());
    }
  }

  // Runs the CLI on a pty `columns` wide; once its first log line is out and
  // it has gone quiet, makes the pty `narrower` columns wide (0: never). Returns all it printed
  // and sets `resized_at` to the output's length at the resize.
  std::string RunOnPty(unsigned short columns, unsigned short narrower, std::size_t* resized_at) {
    std::vector<std::string> words = {CliPath(), "-j", "1", "--apack", testing::TestApackPath()};
    words.insert(words.end(), roms_given_.begin(), roms_given_.end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text = {"TEMP=" + temp_.string(), "QF_TEST_APACK=slow:400", "LANG=C.UTF-8",
                                         "PATH=/usr/bin:/bin"};
    std::vector<char*> envp;
    for (std::string& entry : env_text) envp.push_back(entry.data());
    envp.push_back(nullptr);

    winsize size{.ws_row = 24, .ws_col = columns, .ws_xpixel = 0, .ws_ypixel = 0};
    int master = -1;
    const pid_t pid = forkpty(&master, nullptr, nullptr, &size);
    if (pid == 0) {
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    EXPECT_GT(pid, 0);
    if (pid < 0) return {};
    std::string output;
    bool resized = narrower == 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      pollfd entry{.fd = master, .events = POLLIN, .revents = 0};
      const int ready = poll(&entry, 1, 100);
      if (ready < 0 && errno != EINTR) break;
      // Once the first log line is out and the program has gone quiet (it
      // waits for the compressor of the next ROM), the terminal narrows.
      const std::size_t first = output.find("Compressed NES file");
      if (ready == 0 && !resized && first != std::string::npos && output.find('\n', first) != std::string::npos) {
        *resized_at = output.size();
        size.ws_col = narrower;
        EXPECT_EQ(ioctl(master, TIOCSWINSZ, &size), 0);  // the kernel sends the program SIGWINCH
        resized = true;
      }
      char chunk[4096];
      const ssize_t n = (entry.revents & (POLLIN | POLLHUP)) != 0 ? read(master, chunk, sizeof chunk) : 0;
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || (n == 0 && (entry.revents & POLLHUP) != 0)) break;  // EIO: the program has ended
      output.append(chunk, static_cast<std::size_t>(n));
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "the run did not end";
        kill(pid, SIGKILL);
        break;
      }
    }
    close(master);
    EXPECT_EQ(Wait(pid), 0) << output;
    return output;
  }

  testing::ScratchDir scratch_;
  const fs::path roms_ = scratch_.path() / "roms";
  const fs::path temp_ = scratch_.path() / "temp";
  std::vector<std::string> roms_given_;
};

TEST_F(StatusLineOnATerminal, FitsSeventyColumnsAndFollowsAResize) {
  struct Case {
    const char* name;
    unsigned short columns;  // at the start
    unsigned short narrower; // after the first log line, 0 for never
  };
  const Case cases[] = {
      {"70 columns", 70, 0},
      {"100 columns, then 70", 100, 70},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t resized_at = 0;
    const std::string output = RunOnPty(c.columns, c.narrower, &resized_at);
    const std::size_t room = (c.narrower != 0 ? c.narrower : c.columns) - 1u;
    int drawings = 0;
    int cut_names = 0;
    int log_lines = 0;
    for (const Drawn& part : Split(output)) {
      if (part.log_line) {
        ++log_lines;
        continue;
      }
      if (part.offset < resized_at) continue;
      ++drawings;
      const std::size_t width = cli::DisplayWidth(part.text);
      EXPECT_LE(width, room) << part.text;
      if (part.text.find("...") != std::string::npos) {
        ++cut_names;
        // The cut name fills the room (a wide character may leave one column).
        EXPECT_GE(width + 1, room) << part.text;
      }
    }
    EXPECT_EQ(log_lines, static_cast<int>(roms_given_.size()) + 1) << "a result line each and the summary";
    EXPECT_GT(drawings, 2) << output;
    EXPECT_GT(cut_names, 0) << output;
  }
}

}  // namespace
}  // namespace quillfold::faults
