#include "engine/paths.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "fileio/fileio.h"

namespace quillfold {

namespace fs = std::filesystem;

bool EndsWithIgnoringCase(std::string_view text, std::string_view suffix) {
  if (text.size() < suffix.size()) return false;
  const std::string_view tail = text.substr(text.size() - suffix.size());
  return std::equal(tail.begin(), tail.end(), suffix.begin(),
                    [](char a, char b) { return AsciiLower(a) == AsciiLower(b); });
}

std::int32_t InStrRev2(std::string_view str, std::string_view lookfor) {
  if (lookfor.size() != 1) return 0;
  for (std::size_t i = str.size(); i > 0; --i) {
    if (str[i - 1] == lookfor[0]) return static_cast<std::int32_t>(i);
  }
  return 0;
}

std::string_view NativeSeparators() {
  return fs::path::preferred_separator == '\\' ? std::string_view("\\/") : std::string_view("/");
}

std::string OutputPath(const std::string& inFile, std::string_view separators) {
  return PathWithSuffix(inFile, kPackedSuffix, separators);
}

std::string PathWithSuffix(const std::string& inFile, std::string_view suffix, std::string_view separators) {
  // Only a dot in the file's own name starts its extension: cutting at a dot
  // in a folder's name would put the packed ROM in another folder.
  const std::size_t name_start = inFile.find_last_of(separators) + 1;  // npos + 1 == 0
  const std::int32_t k = InStrRev2(std::string_view(inFile).substr(name_start), ".");
  const std::string stem = k > 0 ? inFile.substr(0, name_start + static_cast<std::size_t>(k) - 1) : inFile;
  return stem + std::string(suffix);
}

std::string AbsolutePath(const std::string& path) {
  if (path.empty()) return path;
  std::error_code error;
  const fs::path absolute = fs::absolute(fileio::PathFromUtf8(path), error);
  if (error) return path;
  // "." parts name the folder they are in; dropping them changes no meaning.
  // A ".." part goes with the folder before it when that is a real folder:
  // after a symbolic link, or a name that is not there, ".." does not lead
  // where the text suggests, and it stays.
  fs::path cleaned;
  for (const fs::path& part : absolute) {
    if (part.empty() || part == ".") continue;
    if (part == ".." && cleaned.has_relative_path() && cleaned.filename() != "..") {
      std::error_code unknown;
      if (fs::symlink_status(cleaned, unknown).type() == fs::file_type::directory) {
        cleaned = cleaned.parent_path();
        continue;
      }
    } else if (part == ".." && cleaned == cleaned.root_path()) {
      continue;  // "/.." is "/"
    }
    cleaned /= part;
  }
  // A short 8.3 name and its long name are one file: named by the long one,
  // so that its output is too, and the two are one input of a batch.
  return fileio::LongNames(fileio::Utf8Text(cleaned));
}

bool IsRomToPack(std::string_view name) {
  // What an unpack of a packed ROM writes ("_k_u.nes"): the unpacked path of
  // the packed suffix itself.
  static const std::string unpack_of_packed = UnpackedPath(std::string(kPackedSuffix));
  return EndsWithIgnoringCase(name, ".nes") && !EndsWithIgnoringCase(name, unpack_of_packed);
}

bool IsZipName(std::string_view name) { return EndsWithIgnoringCase(name, ".zip"); }

std::string OutputInFolder(const std::string& default_output, const std::string& base, const std::string& output_dir) {
  const fs::path output = fileio::PathFromUtf8(default_output);
  fs::path below = output.parent_path().lexically_relative(fileio::PathFromUtf8(base));
  // Only a path below `base` is mirrored; anything else lands flat.
  if (below.empty() || *below.begin() == "..") below = ".";
  fs::path placed = fileio::PathFromUtf8(output_dir);
  for (const fs::path& part : below) {
    if (part != ".") placed /= part;
  }
  return fileio::Utf8Text(placed / output.filename());
}

bool IsPackedRomName(std::string_view name) { return EndsWithIgnoringCase(name, kPackedSuffix); }

std::string UnpackedPath(const std::string& inFile) { return PathWithSuffix(inFile, kUnpackedSuffix); }

std::string ShownName(const std::string& path) { return path.empty() ? std::string("\"\"") : path; }

}  // namespace quillfold
