// The part of fileio that each platform writes its own way (posix.cpp,
// win32.cpp; CMake builds the one for the target), and the helpers of
// fileio.cpp both use. Not for use outside fileio.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace quillfold::fileio {
struct FileId;         // fileio.h
struct InPlaceLimits;  // fileio.h
struct FolderEntry;    // fileio.h
}  // namespace quillfold::fileio

namespace quillfold::fileio::detail {

using Parts = std::initializer_list<const std::vector<std::uint8_t>*>;

// Writes the parts, one after another, over the start of the existing file
// `path` (a device or FIFO), synced where the platform can.
// Gives up as `limits` say (where the platform can).
bool WriteInPlace(const std::filesystem::path& path, Parts parts, const InPlaceLimits& limits, std::string* error);

// See IdentityOf.
std::optional<FileId> IdentityOf(const std::filesystem::path& path);

// Writes the parts to a new file beside `target`, named by `partial_name`
// (asked again while the name it gives is taken), and renames it over
// `target`. With `flush`, the file is synced first and the rename made
// durable (the folder synced after, where the platform has that), each step
// reported; without, neither. Nothing is left beside `target` on failure.
bool ReplaceRegular(const std::filesystem::path& target, Parts parts,
                    const std::function<std::filesystem::path()>& partial_name, bool flush, std::string* error);

// LongPath and ListFolder (fileio.h), each the platform's way.
std::filesystem::path Extended(const std::filesystem::path& path);
bool List(const std::filesystem::path& folder, std::vector<FolderEntry>& entries, std::error_code& error);

// Creates or truncates `path` and writes `data` to it.
bool WriteNew(const std::filesystem::path& path, const std::vector<std::uint8_t>& data, std::string* error);

// Helpers of fileio.cpp: reports a durable step to its observer, sets
// `error` when it is not null, and the system's text for an errno value.
void Step(const std::string& step, const std::filesystem::path& path);
void SetError(std::string* error, const std::string& why);
std::string ErrnoReason(int code);

}  // namespace quillfold::fileio::detail
