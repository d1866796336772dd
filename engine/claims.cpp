#include "engine/claims.h"

#include <algorithm>
#include <system_error>

#include "fileio/fileio.h"

namespace quillfold {
namespace {

namespace fs = std::filesystem;
using fileio::PathFromUtf8;
using fileio::Utf8Text;

char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

char AsciiSwapCase(char c) {
  if (c >= 'A' && c <= 'Z') return static_cast<char>(c - 'A' + 'a');
  if (c >= 'a' && c <= 'z') return static_cast<char>(c - 'a' + 'A');
  return c;
}

std::string AsciiLowered(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), AsciiLower);
  return text;
}

}  // namespace

const OutputClaims::Claim* OutputClaims::Take(std::size_t place, std::size_t drop, const std::string& input,
                                              const std::string& output) {
  const std::string key = KeyOf(input, output);
  auto [it, fresh] = claims_.try_emplace(key, Claim{place, drop, input, State::kRunning});
  if (fresh) return nullptr;
  Claim& held = it->second;
  if (held.state == State::kFailed || (held.state == State::kWritten && held.drop != drop)) {
    held = Claim{place, drop, input, State::kRunning};
    return nullptr;
  }
  return &held;
}

void OutputClaims::Finish(std::size_t place, bool written) {
  for (auto& [key, claim] : claims_) {
    if (claim.holder == place && claim.state == State::kRunning) {
      claim.state = written ? State::kWritten : State::kFailed;
      return;
    }
  }
}

std::string OutputClaims::KeyOf(const std::string& input, const std::string& output) {
  const fs::path out = PathFromUtf8(output);
  std::error_code error;
  // An existing output that is a link is written through; its target counts.
  fs::path target = fs::exists(fs::symlink_status(out, error)) ? fs::weakly_canonical(out, error) : fs::path();
  if (target.empty() || error) {
    error.clear();
    const fs::path folder = fs::canonical(out.parent_path(), error);
    target = error ? out : folder / out.filename();
  }
  const fs::path folder = target.parent_path();
  const std::size_t id = FolderId(folder);
  std::string name = Utf8Text(target.filename());
  if (FoldsCase(id, fs::exists(target, error) ? target : PathFromUtf8(input))) name = AsciiLowered(name);
  return std::to_string(id) + '/' + name;
}

std::size_t OutputClaims::FolderId(const fs::path& folder) {
  const std::string text = Utf8Text(folder);
  if (const auto it = ids_.find(text); it != ids_.end()) return it->second;
  std::size_t id = folders_.size();
  for (std::size_t i = 0; i < folders_.size(); ++i) {
    std::error_code error;
    if (fs::equivalent(folders_[i], folder, error)) {
      id = i;
      break;
    }
  }
  if (id == folders_.size()) folders_.push_back(folder);
  ids_.emplace(text, id);
  return id;
}

bool OutputClaims::FoldsCase(std::size_t id, const fs::path& sample) {
  if (const auto it = folds_.find(id); it != folds_.end()) return it->second;
  const std::string name = Utf8Text(sample.filename());
  std::string swapped = name;
  std::transform(swapped.begin(), swapped.end(), swapped.begin(), AsciiSwapCase);
  std::error_code error;
  if (swapped == name || !fs::exists(sample, error)) return false;  // cannot tell yet
  const bool folds = fs::equivalent(sample, sample.parent_path() / PathFromUtf8(swapped), error) && !error;
  folds_.emplace(id, folds);
  return folds;
}

}  // namespace quillfold
