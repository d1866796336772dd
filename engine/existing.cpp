#include "engine/existing.h"

#include <filesystem>
#include <fstream>
#include <system_error>

#include "engine/ines.h"

namespace quillfold {
namespace {

namespace fs = std::filesystem;

enum class Standing { kNothing, kRegular, kOther };

// What is at `path`, links followed; a dangling link is nothing (the write
// makes the file it leads to), and so is a path that cannot be looked at (too
// long, in a folder that cannot be searched): the read or the write says why.
Standing StandingAt(const std::string& path) {
  std::error_code error;
  const fs::file_status status = fs::status(PathFromUtf8(path), error);
  if (error || status.type() == fs::file_type::not_found) return Standing::kNothing;
  return fs::is_regular_file(status) ? Standing::kRegular : Standing::kOther;
}

}  // namespace

bool IsPackedRomFile(const std::string& path) {
  if (StandingAt(path) != Standing::kRegular) return false;
  std::ifstream in(PathFromUtf8(path), std::ios::binary);
  ines::Header header{};
  if (!in.read(reinterpret_cast<char*>(header.data()), ines::kHeaderSize)) return false;
  return ines::HasInesSignature(header) &&
         (ines::HasTag(header, ines::kTagAp32) || ines::HasTag(header, ines::kTagAprg));
}

std::string ForeignOutput(const std::string& outFile) {
  if (StandingAt(outFile) == Standing::kNothing || IsPackedRomFile(outFile)) return {};
  return outFile + " exists and is not a packed ROM: it was left as it is.";
}

std::string OutputInUse(const std::string& outFile) {
  return "Cannot write " + outFile + ": " + fileio::kInUse + "; it was left as it is.";
}

std::string DifferentUnpackOutput(const std::string& outFile, const Bytes& image) {
  const Standing standing = StandingAt(outFile);
  if (standing == Standing::kNothing) return {};
  const std::string refusal = outFile + " exists and differs from the unpacked ROM: it was left as it is.";
  if (standing != Standing::kRegular) return refusal;
  std::error_code error;
  if (fs::file_size(PathFromUtf8(outFile), error) != image.size() || error) return refusal;
  const std::optional<Bytes> existing = ReadWholeFile(outFile);
  return existing && *existing == image ? std::string() : refusal;
}

bool MakeFolderFor(const std::string& outFile, std::string* why) {
  const fs::path folder = PathFromUtf8(outFile).parent_path();
  std::error_code error;
  if (folder.empty() || fs::is_directory(folder, error)) return true;
  fs::create_directories(folder, error);
  if (!error) return true;
  if (why != nullptr) *why = error.message();
  return false;
}

}  // namespace quillfold
