// How the batch names files: the output beside each input, absolute paths,
// and which names a folder contributes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quillfold {

// How an output's name ends: the packed ROM of "game.nes" is "game_k.nes",
// what an unpack of it writes "game_k_u.nes".
inline constexpr std::string_view kPackedSuffix = "_k.nes";
inline constexpr std::string_view kUnpackedSuffix = "_u.nes";
// Every ending an output of the packer's has, for the sweep of partial
// files that ended runs left (runner::RemoveEndedRunsPartialFiles).
inline constexpr std::string_view kOutputSuffixes[] = {kPackedSuffix, kUnpackedSuffix};

// `c` in lower case when it is an ASCII capital, else `c`: names on disk are
// compared this way, never by the locale.
inline char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// True when `text` ends in `suffix`, ASCII letters compared in either case.
bool EndsWithIgnoringCase(std::string_view text, std::string_view suffix);

// 1-based position of the last `lookfor` (one character) in `str`, 0 if none.
std::int32_t InStrRev2(std::string_view str, std::string_view lookfor);

// Characters that end a folder name in a path on this platform ("/", or "\/" on Windows).
std::string_view NativeSeparators();

// The packed ROM's path: `inFile` up to the last dot of its file name (a dot in
// a folder's name does not count) followed by kPackedSuffix.
std::string OutputPath(const std::string& inFile, std::string_view separators = NativeSeparators());

// `inFile` up to the last dot of its file name, followed by `suffix`.
std::string PathWithSuffix(const std::string& inFile, std::string_view suffix,
                           std::string_view separators = NativeSeparators());

// `path` (UTF-8) made absolute against the current folder and tidied: "."
// parts dropped, and each ".." with the folder before it when that is a real
// folder (not a link or a missing name, where ".." leads elsewhere), so
// a/./b/../c reads a/c; on Windows short 8.3 names of what exists are written
// long (fileio::LongNames). Returns `path` unchanged when it is empty or
// cannot be resolved.
std::string AbsolutePath(const std::string& path);

// True for a file name a folder contributes to a pack: it ends in ".nes" in
// any case, and is not what an unpack of a packed ROM writes ("_k_u.nes").
// Packed ROMs are told by their tag, not their name (IsPackedRomFile).
bool IsRomToPack(std::string_view name);

// True for a file name ending in ".zip" (any case).
bool IsZipName(std::string_view name);

// Where the output of `input` goes with an output folder: `output_dir`, then
// the folders from `base` down to the one `default_output` is in, then the
// file name of `default_output`. `base` is the folder named for a batch when
// the input was found inside it (its subfolders are mirrored), else the
// input's own folder (it lands flat in `output_dir`).
std::string OutputInFolder(const std::string& default_output, const std::string& base, const std::string& output_dir);

// True for a file name ending in kPackedSuffix (any case): what a folder
// contributes to an unpack.
bool IsPackedRomName(std::string_view name);

// A path as a log line names it: the path itself, or "" (two double
// quotes) for an empty one, so that an empty argument names itself.
std::string ShownName(const std::string& path);

// Where the unpack of `inFile` goes: its path up to the last dot of its name,
// then kUnpackedSuffix.
std::string UnpackedPath(const std::string& inFile);

}  // namespace quillfold
