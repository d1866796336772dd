// Helpers shared by the engine, CLI and window tests: ROM fixtures, scratch
// folders, the test compressor and its modes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace quillfold::testing {

using Bytes = std::vector<std::uint8_t>;

// An iNES image: the header's signature (bytes 0-3), PRG count, CHR count,
// bytes 6-15 as given, then PRG and CHR filled so that every bank differs
// from the others.
struct RomShape {
  int prg_count = 1;
  int chr_count = 0;
  std::uint8_t flags6 = 0;
  std::uint8_t flags7 = 0;
  std::uint8_t flags8 = 0;
  std::uint8_t tail[7] = {0, 0, 0, 0, 0, 0, 0};  // header bytes 9-15
  std::int64_t extra = 0;  // bytes added (or, negative, cut) after the announced data
  std::uint8_t signature[4] = {'N', 'E', 'S', 0x1A};
};
Bytes MakeRom(const RomShape& shape);

// `size` bytes (16 at least) that pass for a packed ROM of ours: an iNES
// header tagged AP32, then `fill`. What an earlier pack left at an output path.
Bytes EarlierPackedRom(std::size_t size, std::uint8_t fill);

// A packed ROM in the AP32 layout: the header of a ROM of `prg_count` banks
// and `chr_count` CHR units tagged AP32, with the CHR stream's length in
// bytes 9-11 when it has CHR, then the CHR and PRG streams as given.
Bytes PackedAp32(int prg_count, int chr_count, const Bytes& prg_stream, const Bytes& chr_stream);
// One in the APRG layout whose header gives `prg_count` banks: the bank
// offset table, then the bank streams as given.
Bytes PackedAprg(int prg_count, const std::vector<Bytes>& bank_streams);
// The real compressor's stream of `size` bytes of `fill` with a few others
// strewn in.
Bytes PackedStreamOf(std::size_t size, std::uint8_t fill);

// Bytes [offset, offset + count) of `data`.
Bytes Slice(const Bytes& data, std::size_t offset, std::size_t count);

// What the test compressor writes for `raw` in its default mode.
Bytes CopyModeStream(const Bytes& raw);
// What it writes in the mode "literals": a valid stream larger than `raw`.
Bytes LiteralModeStream(const Bytes& raw);

Bytes ReadFile(const std::filesystem::path& path);
void WriteFile(const std::filesystem::path& path, const Bytes& data);

// The names in `dir` (not in its subfolders).
std::set<std::string> Listing(const std::filesystem::path& dir);

// A fresh folder, removed with its content when the object goes away.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }
  // `name` in the folder, its '/' read as the platform's separator.
  std::string At(const std::string& name) const;
  // Writes `data` as `name`, making the folders it needs; its path.
  std::string Put(const std::string& name, const Bytes& data) const;

 private:
  std::filesystem::path path_;
};

// Sets (or, with an empty value, removes) an environment variable for the
// life of the object.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  bool had_old_ = false;
  std::string old_;
};

// Full path of the test compressor, and of the build's bin folder.
std::string TestApackPath();
std::filesystem::path BinDir();

// The reference data folder beside the project, empty when it is missing.
std::filesystem::path SharedDir();

// Lines of the test compressor's log file (see test_apack.cpp).
std::vector<std::string> ReadLines(const std::filesystem::path& path);

}  // namespace quillfold::testing
