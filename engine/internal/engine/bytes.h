// The byte buffer every ROM block, compressed stream and packed body is held in,
// and whole-file transfers for it. Paths are UTF-8 text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "fileio/fileio.h"
#include "runner/runner.h"

namespace quillfold {

using fileio::Bytes;

// Number of bytes in `arr` (0 for a buffer never sized).
std::int32_t GetArrSize(const Bytes& arr);

// Grows `arr` by the bytes of `arr2`, keeping `arr`'s bytes in front.
void AddArray(Bytes& arr, const Bytes& arr2);

using fileio::PathFromUtf8;

// The whole content of a regular file; nullopt when it cannot be opened or read.
std::optional<Bytes> ReadWholeFile(const std::string& path);

// Why `path` cannot be read as a file, in the system's words ("No such file
// or directory", "Permission denied", "File name too long") or as "Is a
// directory", "Is a FIFO", "Is a device", "Is a socket"; empty when it is a
// regular file this process can open.
std::string WhyUnreadable(const std::string& path);

// Reads a regular file of at most `limit` bytes. nullopt, with `why` set,
// when it cannot be read (see WhyUnreadable) or, before anything is read,
// when it is larger (`why` then says its size, and `too_large`, when
// given, is set).
std::optional<Bytes> ReadFileUpTo(const std::string& path, std::uint64_t limit, std::string* why,
                                  bool* too_large = nullptr);

// fileio::ReplaceFile, its partial file tagged with this run (see
// runner::PartialFileSuffix): the packer's outputs are written through this.
// A write in place (a FIFO, a device) gives up as `limits` say.
bool ReplaceFile(const std::string& path, const Bytes& head, const Bytes& body, std::string* error,
                 const fileio::InPlaceLimits& limits = {});

// The limits of a write in place during a pack with `runner`'s options: its
// cancel flag, and its time limit for a file that takes no data.
fileio::InPlaceLimits InPlaceLimitsOf(const runner::RunnerOptions& options);

using fileio::WriteWholeFile;

// Removes a file if it exists; never fails.
void RemoveFile(const std::string& path);

}  // namespace quillfold
