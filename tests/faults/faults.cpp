#include "tests/faults/faults.h"

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include "engine/blocks.h"
#include "engine/ines.h"
#include "tests/support/copy_mode.h"

extern char** environ;

namespace quillfold::faults {
namespace {

std::string ReadText(const fs::path& path) {
  const std::optional<Bytes> bytes = ReadIfThere(path);
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

Bytes Part(const Bytes& data, std::size_t offset, std::size_t count) {
  return Bytes(data.begin() + static_cast<std::ptrdiff_t>(offset),
               data.begin() + static_cast<std::ptrdiff_t>(offset + count));
}

// The blocks the packer hands to the compressor for `rom`, in the order
// they appear in the packed ROM (CHR before PRG for AP32, banks for APRG).
struct Blocks {
  bool banked = false;
  Bytes header;  // as the packed ROM's header must start
  std::vector<Bytes> streams_of;  // AP32: {chr (may be empty), prg}; APRG: 16 banks
};

Blocks BlocksOf(const Bytes& rom, bool trim) {
  const std::optional<RomCut> cut = CutRom(rom, trim);
  if (!cut) throw std::invalid_argument("the fault tests' ROM cannot be packed");
  Blocks blocks;
  blocks.banked = cut->banked;
  blocks.header.assign(cut->header.begin(), cut->header.end());
  if (!cut->banked) blocks.streams_of.push_back(cut->blocks.size() > 1 ? cut->blocks[1].raw : Bytes{});
  for (const PackedBlock& block : cut->blocks) {
    if (block.kind != BlockKind::kChr) blocks.streams_of.push_back(block.raw);
  }
  return blocks;
}

std::uint32_t Le(const Bytes& data, std::size_t at, int width) {
  std::uint32_t value = 0;
  for (int i = width - 1; i >= 0; --i) value = (value << 8) | data[at + static_cast<std::size_t>(i)];
  return value;
}

std::string Hex(std::size_t value) {
  std::ostringstream out;
  out << "0x" << std::hex << value;
  return out.str();
}

}  // namespace

std::string CliPath() { return QF_CLI_PATH; }
std::string FaultApackPath() { return QF_FAULT_APACK_PATH; }
std::string RealApackPath() { return QF_REAL_APACK_PATH; }

pid_t Start(const Child& child) {
  std::map<std::string, std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    const std::size_t eq = text.find('=');
    if (eq != std::string::npos) env[text.substr(0, eq)] = text.substr(eq + 1);
  }
  for (const auto& [name, value] : child.env) {
    if (value) {
      env[name] = *value;
    } else {
      env.erase(name);
    }
  }
  std::vector<std::string> env_text;
  for (const auto& [name, value] : env) env_text.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (std::string& text : env_text) envp.push_back(text.data());
  envp.push_back(nullptr);

  std::vector<std::string> words = {child.program};
  words.insert(words.end(), child.args.begin(), child.args.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  const std::string out = child.out_file.string();
  const std::string err = !child.err_file.empty() ? child.err_file.string() : out.empty() ? "" : out + ".err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (child.out_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, child.out_fd, STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.empty() ? "/dev/null" : out.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.empty() ? "/dev/null" : err.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!child.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, child.cwd.c_str());
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  if (child.new_group) {
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  }
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  return spawned == 0 ? pid : -1;
}

int Wait(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

Finished RunToEnd(const Child& child) {
  Finished finished;
  const pid_t pid = Start(child);
  if (pid < 0) return finished;
  finished.status = Wait(pid);
  if (!child.out_file.empty()) {
    finished.out = ReadText(child.out_file);
    finished.err = ReadText(!child.err_file.empty() ? child.err_file : fs::path(child.out_file.string() + ".err"));
    std::istringstream lines(finished.out);
    for (std::string line; std::getline(lines, line);) finished.lines.push_back(line);
  }
  return finished;
}

std::optional<Bytes> ReadIfThere(const fs::path& path) {
  std::error_code ignored;
  if (!fs::is_regular_file(path, ignored)) return std::nullopt;
  return testing::ReadFile(path);
}

std::string Differs(const fs::path& path, const Bytes& want) {
  const std::optional<Bytes> now = ReadIfThere(path);
  if (!now) return "missing";
  if (*now == want) return {};
  const auto [here, there] = std::mismatch(now->begin(), now->end(), want.begin(), want.end());
  return std::to_string(now->size()) + " bytes where " + std::to_string(want.size()) +
         " are expected, first difference at offset " + std::to_string(here - now->begin());
}

std::map<fs::path, Bytes> Snapshot(const fs::path& dir) {
  std::map<fs::path, Bytes> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) files[entry.path()] = testing::ReadFile(entry.path());
  }
  return files;
}

Bytes CopyModePacked(const Bytes& rom, bool trim) {
  Blocks blocks = BlocksOf(rom, trim);
  Bytes packed = blocks.header;
  Bytes body;
  if (blocks.banked) {
    std::copy(ines::kTagAprg.begin(), ines::kTagAprg.end(), packed.begin() + ines::kTagAt);
    body.assign(ines::kBankTableSize, 0);
    std::uint32_t offset = ines::kBankTableSize;
    for (std::size_t bank = 0; bank < blocks.streams_of.size(); ++bank) {
      const Bytes stream = testing::CopyModeStream(blocks.streams_of[bank]);
      ines::WriteLe(body, 4 * bank, 3, offset);
      body.insert(body.end(), stream.begin(), stream.end());
      offset += static_cast<std::uint32_t>(stream.size());
    }
  } else {
    std::copy(ines::kTagAp32.begin(), ines::kTagAp32.end(), packed.begin() + ines::kTagAt);
    if (!blocks.streams_of[0].empty()) {
      const Bytes chr = testing::CopyModeStream(blocks.streams_of[0]);
      ines::WriteLe(packed, ines::kChrLengthAt, 3, static_cast<std::uint32_t>(chr.size()));
      body = chr;
    }
    const Bytes prg = testing::CopyModeStream(blocks.streams_of[1]);
    body.insert(body.end(), prg.begin(), prg.end());
  }
  packed.insert(packed.end(), body.begin(), body.end());
  return packed;
}

std::string PackedRomProblem(const Bytes& packed, const Bytes& rom, bool trim, Depacker depack) {
  const Blocks blocks = BlocksOf(rom, trim);
  if (packed.size() < ines::kHeaderSize) return "only " + std::to_string(packed.size()) + " bytes";
  const auto tag = blocks.banked ? ines::kTagAprg : ines::kTagAp32;
  if (!std::equal(tag.begin(), tag.end(), packed.begin() + ines::kTagAt)) return "wrong tag";
  const std::size_t kept = blocks.banked ? 12 : 9;
  if (!std::equal(blocks.header.begin(), blocks.header.begin() + static_cast<std::ptrdiff_t>(kept),
                  packed.begin())) {
    return "header bytes 0-" + std::to_string(kept - 1) + " differ from the input's";
  }
  // [start, end) of each stream, in file order.
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  if (blocks.banked) {
    const std::size_t table = ines::kHeaderSize;
    if (packed.size() < table + ines::kBankTableSize) return "no room for the bank table";
    for (std::size_t bank = 0; bank < ines::kBankTableEntries; ++bank) {
      if (packed[table + 4 * bank + 3] != 0) return "bank " + std::to_string(bank) + ": fourth byte not 0";
      const std::size_t start = table + Le(packed, table + 4 * bank, 3);
      const std::size_t end = bank + 1 < ines::kBankTableEntries
                                  ? table + Le(packed, table + 4 * (bank + 1), 3)
                                  : packed.size();
      if (bank == 0 && start != table + ines::kBankTableSize) return "bank 0 does not follow the table";
      if (start >= end || end > packed.size()) {
        return "bank " + std::to_string(bank) + " has the span " + Hex(start) + "-" + Hex(end);
      }
      spans.emplace_back(start, end);
    }
  } else {
    std::size_t prg_start = ines::kHeaderSize;
    if (!blocks.streams_of[0].empty()) {
      const std::size_t chr_length = Le(packed, ines::kChrLengthAt, 3);
      prg_start += chr_length;
      if (chr_length == 0 || prg_start >= packed.size()) return "CHR length " + Hex(chr_length) + " out of range";
      spans.emplace_back(ines::kHeaderSize, prg_start);
    } else if (!std::equal(rom.begin() + 9, rom.begin() + 12, packed.begin() + 9)) {
      return "header bytes 9-11 changed without CHR";
    }
    if (prg_start >= packed.size()) return "no PRG stream";
    spans.emplace_back(prg_start, packed.size());
  }
  std::vector<Bytes> expected;
  for (const Bytes& block : blocks.streams_of) {
    if (!block.empty()) expected.push_back(block);
  }
  for (std::size_t i = 0; i < spans.size(); ++i) {
    const std::optional<Bytes> raw = depack(Part(packed, spans[i].first, spans[i].second - spans[i].first));
    if (!raw) return "stream " + std::to_string(i) + " does not depack";
    if (*raw != expected[i]) return "stream " + std::to_string(i) + " depacks to other bytes";
  }
  return {};
}

std::optional<Bytes> UndoCopyMode(const Bytes& stream) { return testing::UndoCopyModeStreamOf(stream); }

std::optional<Bytes> DepackWithApack(const Bytes& stream) {
  const testing::ScratchDir scratch;
  const fs::path packed = scratch.path() / "stream.ap";
  const fs::path raw = scratch.path() / "stream.raw";
  testing::WriteFile(packed, stream);
  const Finished done =
      RunToEnd({.program = RealApackPath(), .args = {"-d", packed.string(), raw.string()}, .env = {}, .cwd = {},
           .out_file = scratch.path() / "depack.out"});
  if (done.status != 0 || !fs::exists(raw)) return std::nullopt;
  return testing::ReadFile(raw);
}

std::optional<Tmpfs> Tmpfs::Mount(const fs::path& dir, std::int64_t size, std::string* why) {
  fs::create_directories(dir);
  const std::string options = "size=" + std::to_string(size) + ",mode=0755";
  if (mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    *why = std::string("mount -t tmpfs -o ") + options + " failed: " + std::strerror(errno);
    return std::nullopt;
  }
  return Tmpfs(dir);
}

Tmpfs::Tmpfs(Tmpfs&& other) noexcept : dir_(std::move(other.dir_)) { other.dir_.clear(); }

Tmpfs::~Tmpfs() {
  if (!dir_.empty()) (void)umount2(dir_.c_str(), MNT_DETACH);
}

bool Tmpfs::RemountReadOnly(std::string* why) {
  if (mount("tmpfs", dir_.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr) != 0) {
    *why = std::string("remounting read-only failed: ") + std::strerror(errno);
    return false;
  }
  return true;
}

bool Tmpfs::FillLeaving(std::int64_t left, std::string* why) {
  const std::string filler = (dir_ / ".filler").string();
  const int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) {
    *why = std::string("cannot make the filler: ") + std::strerror(errno);
    return false;
  }
  const std::vector<char> chunk(4096, 'f');
  std::int64_t written = 0;
  for (;;) {
    const ssize_t n = write(fd, chunk.data(), chunk.size());
    if (n <= 0) break;
    written += n;
  }
  const bool full = errno == ENOSPC;
  const bool trimmed = ftruncate(fd, std::max<std::int64_t>(0, written - left)) == 0;
  close(fd);
  if (!full || !trimmed) {
    *why = "could not fill the file system";
    return false;
  }
  return true;
}

bool IsRoot() { return geteuid() == 0; }

std::string ProcessTag(pid_t pid) {
  const std::string text = ReadText("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream fields(text.substr(close + 1));
  std::string field;
  for (int number = 3; number <= 22 && fields >> field; ++number) {
    if (number != 22) continue;
    struct stat ns {};
    if (stat(("/proc/" + std::to_string(pid) + "/ns/pid").c_str(), &ns) != 0) return {};
    return std::to_string(pid) + "-" + field + "-" + std::to_string(static_cast<unsigned long long>(ns.st_ino));
  }
  return {};
}

int ThreadsOf(pid_t pid) {
  std::istringstream status(ReadText("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return 0;
}

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return done();
    usleep(10000);
  }
  return true;
}

}  // namespace quillfold::faults
