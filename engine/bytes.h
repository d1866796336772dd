// The byte buffer every ROM block, compressed stream and packed body is held in,
// and whole-file transfers for it. Paths are UTF-8 text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quillfold {

using Bytes = std::vector<std::uint8_t>;

// Number of bytes in `arr` (0 for a buffer never sized).
std::int32_t GetArrSize(const Bytes& arr);

// Grows `arr` by the bytes of `arr2`, keeping `arr`'s bytes in front.
void AddArray(Bytes& arr, const Bytes& arr2);

// A path object for UTF-8 text (so that Windows gets the wide-character name).
std::filesystem::path PathFromUtf8(const std::string& utf8);

// The whole content of a regular file; nullopt when it cannot be opened or read.
std::optional<Bytes> ReadWholeFile(const std::string& path);

// Creates `path`, or empties it, and writes `data`. False on any failure.
bool WriteWholeFile(const std::string& path, const Bytes& data);

// Writes `head` then `body` to a new file in the folder of `path` and renames it
// over `path` once complete, so `path` holds either its old content or all of
// the new. False (with `path` untouched and no file left behind) on failure.
bool ReplaceFile(const std::string& path, const Bytes& head, const Bytes& body,
                 std::string* error);

// Removes a file if it exists; never fails.
void RemoveFile(const std::string& path);

}  // namespace quillfold
