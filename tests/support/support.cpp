#include "tests/support/support.h"

#include "tests/support/copy_mode.h"

#include "apack/apack.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

namespace quillfold::testing {
namespace fs = std::filesystem;

Bytes MakeRom(const RomShape& shape) {
  Bytes rom(16);
  std::copy(std::begin(shape.signature), std::end(shape.signature), rom.begin());
  rom[4] = static_cast<std::uint8_t>(shape.prg_count);
  rom[5] = static_cast<std::uint8_t>(shape.chr_count);
  rom[6] = shape.flags6;
  rom[7] = shape.flags7;
  rom[8] = shape.flags8;
  std::copy(std::begin(shape.tail), std::end(shape.tail), rom.begin() + 9);
  const std::int64_t data = std::int64_t{shape.prg_count} * 16384 + std::int64_t{shape.chr_count} * 8192 + shape.extra;
  for (std::int64_t i = 0; i < data; ++i) {
    // Each 8 KB unit starts with its own number so no two banks are alike.
    const auto unit = static_cast<std::uint8_t>(i / 8192);
    rom.push_back(static_cast<std::uint8_t>((i % 8192 < 2) ? unit : (i * 7 + unit) % 251));
  }
  return rom;
}

Bytes EarlierPackedRom(std::size_t size, std::uint8_t fill) {
  Bytes image = {'N', 'E', 'S', 0x1A, 1, 0, 0, 0, 0, 0, 0, 0, 'A', 'P', '3', '2'};
  image.resize(std::max<std::size_t>(size, image.size()), fill);
  return image;
}

Bytes PackedAp32(int prg_count, int chr_count, const Bytes& prg_stream, const Bytes& chr_stream) {
  Bytes file = {'N', 'E', 'S', 0x1A, static_cast<std::uint8_t>(prg_count), static_cast<std::uint8_t>(chr_count),
                0, 0, 0, 0, 0, 0, 'A', 'P', '3', '2'};
  if (chr_count > 0) {
    for (int i = 0; i < 3; ++i) file[9 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(chr_stream.size() >> (8 * i));
  }
  file.insert(file.end(), chr_stream.begin(), chr_stream.end());
  file.insert(file.end(), prg_stream.begin(), prg_stream.end());
  return file;
}

Bytes PackedAprg(int prg_count, const std::vector<Bytes>& bank_streams) {
  Bytes file = {'N', 'E', 'S', 0x1A, static_cast<std::uint8_t>(prg_count), 0, 0, 0, 0, 0, 0, 0, 'A', 'P', 'R', 'G'};
  file.resize(16 + 64, 0);
  for (std::size_t bank = 0; bank < bank_streams.size(); ++bank) {
    const std::size_t offset = file.size() - 16;
    for (std::size_t i = 0; i < 3; ++i) file[16 + 4 * bank + i] = static_cast<std::uint8_t>(offset >> (8 * i));
    file.insert(file.end(), bank_streams[bank].begin(), bank_streams[bank].end());
  }
  return file;
}

Bytes PackedStreamOf(std::size_t size, std::uint8_t fill) {
  Bytes data(size, fill);
  for (std::size_t i = 0; i < size; i += 97) data[i] = static_cast<std::uint8_t>(i >> 5);
  return apack::Compress(data);
}

Bytes Slice(const Bytes& data, std::size_t offset, std::size_t count) {
  if (offset + count > data.size()) throw std::out_of_range("Slice past the end");
  return Bytes(data.begin() + static_cast<std::ptrdiff_t>(offset),
               data.begin() + static_cast<std::ptrdiff_t>(offset + count));
}

Bytes CopyModeStream(const Bytes& raw) { return CopyModeStreamOf(raw); }
Bytes LiteralModeStream(const Bytes& raw) { return LiteralStreamOf(raw); }

Bytes ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const fs::path& path, const Bytes& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::set<std::string> Listing(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

ScratchDir::ScratchDir() {
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    path_ = fs::temp_directory_path() / ("quillfold-test-" + std::to_string(random()));
    if (fs::create_directory(path_)) return;
  }
  throw std::runtime_error("cannot make a scratch folder");
}

std::string ScratchDir::At(const std::string& name) const {
  return (path_ / fs::path(name).make_preferred()).string();
}

std::string ScratchDir::Put(const std::string& name, const Bytes& data) const {
  const fs::path path = At(name);
  fs::create_directories(path.parent_path());
  WriteFile(path, data);
  return path.string();
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
  for (const auto& entry : fs::recursive_directory_iterator(path_, ignored)) {
    fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add, ignored);
  }
  fs::remove_all(path_, ignored);
}

namespace {
void SetEnv(const std::string& name, const std::string* value) {
#ifdef _WIN32
  _putenv_s(name.c_str(), value != nullptr ? value->c_str() : "");
#else
  if (value != nullptr) {
    setenv(name.c_str(), value->c_str(), 1);
  } else {
    unsetenv(name.c_str());
  }
#endif
}
}  // namespace

ScopedEnv::ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
  if (const char* old = std::getenv(name_.c_str()); old != nullptr) {
    had_old_ = true;
    old_ = old;
  }
  SetEnv(name_, value.empty() ? nullptr : &value);
}

ScopedEnv::~ScopedEnv() { SetEnv(name_, had_old_ ? &old_ : nullptr); }

std::string TestApackPath() { return QF_TEST_APACK_PATH; }

fs::path BinDir() { return fs::path(QF_TEST_APACK_PATH).parent_path(); }

fs::path SharedDir() {
  const fs::path dir = QUILLFOLD_SHARED_DIR;
  std::error_code ignored;
  return fs::is_directory(dir / "roms", ignored) ? dir : fs::path();
}

std::vector<std::string> ReadLines(const fs::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace quillfold::testing
