// Command line and file handling of the apack program.
#include "apack/tool.h"

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string_view>
#include <system_error>

#include "fileio/fileio.h"

namespace apack::tool {
namespace {

constexpr std::string_view kVersion = "apack 0.1.0 (quillfold)";
constexpr std::string_view kUsage =
    "usage: apack [--header] [--max-size N] [--] SRC DST   pack SRC into DST\n"
    "       apack -d [--max-size N] [--] SRC DST           depack SRC into DST\n"
    "options:\n"
    "  -d, --depack    depack SRC (a bare stream or one with the AP32 header)\n"
    "  --header        put the 24-byte AP32 header in front of the stream\n"
    "  --max-size N    largest depacked size accepted, in bytes (suffix K or M\n"
    "                  allowed; default 16M); when packing, a larger SRC is refused\n"
    "  -h, --help      show this text\n"
    "  --version       show the version\n"
    "  --              the words after it are file names, even if they begin with -\n"
    "DST is replaced only by a complete file; a symbolic link DST replaces the file\n"
    "it leads to, and a device or FIFO DST is written in place.\n"
    "Exit status: 0 when DST was written, 1 when a file could not be read, packed,\n"
    "depacked or written, 2 for a usage error.\n";

int UsageError(std::string_view message) {
  std::cerr << "apack: " << message << "\n" << kUsage;
  return kExitUsage;
}

int Fail(const std::string& path, std::string_view message) {
  std::cerr << "apack: " << path << ": " << message << "\n";
  return kExitFailed;
}

std::optional<std::size_t> ParseSize(std::string_view text) {
  std::size_t value = 0;
  const char* const end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (error != std::errc() || stop == text.data()) return std::nullopt;
  std::size_t unit = 1;
  const std::string_view suffix(stop, static_cast<std::size_t>(end - stop));
  if (suffix == "K" || suffix == "k") {
    unit = std::size_t{1} << 10;
  } else if (suffix == "M" || suffix == "m") {
    unit = std::size_t{1} << 20;
  } else if (!suffix.empty()) {
    return std::nullopt;
  }
  if (value == 0 || value > SIZE_MAX / unit) return std::nullopt;
  return value * unit;
}

// File names arrive as UTF-8 (on Windows the program's manifest makes UTF-8
// its code page).
using quillfold::fileio::PathFromUtf8;

// The longest stream that can depack to at most `max_size` bytes, header
// included. No item costs more than 31 bits per byte it gives (a 4-byte
// match whose offset needs 56 bits at most), so four bytes of stream per byte
// of output, plus the header and the end mark, are never exceeded.
std::uintmax_t LongestStreamFor(std::size_t max_size) {
  constexpr std::uintmax_t kSlack = 32;  // the 24-byte header, the end mark, a byte of unused bits
  const auto most = static_cast<std::uintmax_t>(max_size);
  if (most > (UINTMAX_MAX - kSlack) / 4) return UINTMAX_MAX;
  return 4 * most + kSlack;
}

// The content of `path`, refused by its size (past `limit` bytes, with
// `too_large` as the reason) before anything is read.
std::optional<Bytes> ReadFile(const std::string& path, std::uintmax_t limit, const std::string& too_large,
                              std::string& error) {
  const std::filesystem::path native = PathFromUtf8(path);
  std::error_code ec;
  if (!std::filesystem::is_regular_file(native, ec)) {
    error = ec ? ec.message() : "not a regular file";
    return std::nullopt;
  }
  const std::uintmax_t size = std::filesystem::file_size(native, ec);
  if (ec) {
    error = ec.message();
    return std::nullopt;
  }
  if (size > limit) {
    error = too_large;
    return std::nullopt;
  }
  std::ifstream in(native, std::ios::binary);
  Bytes data(static_cast<std::size_t>(size));
  in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(data.size()));
  // A file that grew since its size was taken is not read on.
  if (!in || in.peek() != std::ifstream::traits_type::eof()) {
    error = "cannot be read";
    return std::nullopt;
  }
  return data;
}

// True when `destination` is the file `source` is (the same path, a link to
// it, a hard link of it), which writing DST would destroy.
bool IsTheSameFile(const std::string& source, const std::string& destination) {
  std::error_code ec;
  return std::filesystem::equivalent(PathFromUtf8(source), PathFromUtf8(destination), ec) && !ec;
}

}  // namespace

std::optional<int> ParseArguments(int argc, const char* const* argv, Options& options) {
  std::vector<std::string_view> files;
  bool only_files = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (only_files || arg == "-" || !arg.starts_with('-')) {
      files.push_back(arg);
      continue;
    }
    if (arg == "--") {
      only_files = true;
      continue;
    }
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return kExitOk;
    }
    if (arg == "--version") {
      std::cout << kVersion << "\n";
      return kExitOk;
    }
    if (arg == "-d" || arg == "--depack") {
      options.depack = true;
    } else if (arg == "--header") {
      options.header = true;
    } else if (arg == "--max-size" || arg.starts_with("--max-size=")) {
      std::string_view value;
      if (arg == "--max-size") {
        if (i + 1 == argc) return UsageError("--max-size needs a value");
        value = argv[++i];
      } else {
        value = arg.substr(arg.find('=') + 1);
      }
      const std::optional<std::size_t> size = ParseSize(value);
      if (!size) return UsageError("--max-size: not a size: " + std::string(value));
      options.max_size = *size;
    } else {
      return UsageError("unknown option " + std::string(arg));
    }
  }
  if (files.size() != 2) return UsageError("expected SRC and DST");
  if (options.depack && options.header) return UsageError("--header is for packing, not with -d");
  options.source = files[0];
  options.destination = files[1];
  return std::nullopt;
}

int Run(const Options& options) {
  if (IsTheSameFile(options.source, options.destination)) {
    return Fail(options.destination, "is " + options.source + " itself; apack does not write over its input");
  }
  const std::string max_size = std::to_string(options.max_size);
  std::string error;
  const std::optional<Bytes> input =
      options.depack ? ReadFile(options.source, LongestStreamFor(options.max_size),
                                "is larger than any stream that depacks to --max-size (" + max_size + " bytes)", error)
                     : ReadFile(options.source, options.max_size, "is larger than --max-size (" + max_size + " bytes)",
                                error);
  if (!input) return Fail(options.source, error);
  if (input->empty()) {
    return Fail(options.source,
                options.depack ? "is empty, not a stream" : "is empty; an empty file has no stream");
  }

  Bytes output;
  if (options.depack) {
    DecodeResult result = Decompress(*input, options.max_size);
    if (result.status != Status::kOk) return Fail(options.source, StatusName(result.status));
    if (result.consumed != input->size()) {
      return Fail(options.source, "has " + std::to_string(input->size() - result.consumed) +
                                      " bytes after the end of the stream");
    }
    output = std::move(result.data);
  } else {
    output = Compress(*input);
    if (output.empty()) return Fail(options.source, "is too large to pack");
    if (options.header) output = AddHeader(output, *input);
  }
  // A file already there is replaced durably (its old content is never
  // lost to a crash); a new one only atomically: flushing it would cost a
  // short run a good part of its time (the packer removes its work file
  // before each run and makes its own output durable).
  std::error_code ec;
  const bool is_new = std::filesystem::symlink_status(PathFromUtf8(options.destination), ec).type() ==
                      std::filesystem::file_type::not_found;
  if (!(is_new ? quillfold::fileio::ReplaceFileUnflushed(options.destination, output, &error)
               : quillfold::fileio::ReplaceFile(options.destination, output, {}, &error))) {
    return Fail(options.destination, error);
  }
  return kExitOk;
}

}  // namespace apack::tool
