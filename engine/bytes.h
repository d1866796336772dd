// The byte buffer every ROM block, compressed stream and packed body is held in,
// and whole-file transfers for it. Paths are UTF-8 text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "fileio/fileio.h"

namespace quillfold {

using fileio::Bytes;

// Number of bytes in `arr` (0 for a buffer never sized).
std::int32_t GetArrSize(const Bytes& arr);

// Grows `arr` by the bytes of `arr2`, keeping `arr`'s bytes in front.
void AddArray(Bytes& arr, const Bytes& arr2);

using fileio::PathFromUtf8;

// The whole content of a regular file; nullopt when it cannot be opened or read.
std::optional<Bytes> ReadWholeFile(const std::string& path);

// fileio::ReplaceFile, its partial file tagged with this run (see
// runner::PartialFileSuffix): the packer's outputs are written through this.
bool ReplaceFile(const std::string& path, const Bytes& head, const Bytes& body, std::string* error);

using fileio::WriteWholeFile;

// Removes a file if it exists; never fails.
void RemoveFile(const std::string& path);

}  // namespace quillfold
