#include "engine/claims.h"

#include <algorithm>
#include <optional>
#include <system_error>

#include "engine/paths.h"
#include "fileio/fileio.h"

namespace quillfold {
namespace {

namespace fs = std::filesystem;
using fileio::PathFromUtf8;
using fileio::Utf8Text;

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
  const Key key = KeyOf(input, output);
  const std::string exact = std::to_string(key.folder) + '/' + key.name;
  std::string held = exact;
  if (claims_.find(exact) == claims_.end()) {
    // A name that differs from a claimed one only in case is the same file
    // where the folder ignores case: asked only when such a pair comes up,
    // not for every folder.
    const std::string folded = std::to_string(key.folder) + '/' + AsciiLowered(key.name);
    const auto [first, fresh] = folded_.try_emplace(folded, exact);
    if (!fresh && first->second != exact && FoldsCase(key.folder, key.sample)) held = first->second;
  }
  auto [it, fresh] = claims_.try_emplace(held, Claim{place, drop, input, State::kRunning});
  if (!fresh) {
    Claim& earlier = it->second;
    // A failed output is taken over; a written one too by a later drop (the
    // user asking again), never by another input of the same drop.
    if (earlier.state != State::kFailed && !(earlier.state == State::kWritten && earlier.drop != drop)) {
      return &earlier;
    }
    earlier = Claim{place, drop, input, State::kRunning};
  }
  held_by_[place] = held;
  return nullptr;
}

void OutputClaims::Finish(std::size_t place, bool written) {
  const auto held = held_by_.find(place);
  if (held == held_by_.end()) return;
  const auto it = claims_.find(held->second);
  held_by_.erase(held);
  if (it != claims_.end() && it->second.holder == place && it->second.state == State::kRunning) {
    it->second.state = written ? State::kWritten : State::kFailed;
  }
}

OutputClaims::Key OutputClaims::KeyOf(const std::string& input, const std::string& output) {
  const fs::path out = PathFromUtf8(output);
  std::error_code error;
  // An existing output that is a link is written through; its target counts.
  fs::path target = fs::exists(fs::symlink_status(out, error)) ? fs::weakly_canonical(out, error) : fs::path();
  if (target.empty() || error) {
    error.clear();
    const fs::path folder = fs::canonical(out.parent_path(), error);
    target = error ? out : folder / out.filename();
  }
  const std::size_t id = FolderId(target.parent_path());
  // The input tells best whether the folder ignores case: no pack of the
  // batch writes it (an output may be being written, and on Windows a file
  // held open for a look cannot be renamed over).
  const fs::path in = PathFromUtf8(input);
  const bool input_there = in.parent_path() == target.parent_path() || !fs::exists(target, error);
  return Key{id, Utf8Text(target.filename()), input_there ? in : target};
}

std::size_t OutputClaims::FolderId(const fs::path& folder) {
  const std::string text = Utf8Text(folder);
  if (const auto it = ids_.find(text); it != ids_.end()) return it->second;
  std::size_t id = folder_count_;
  if (const std::optional<fileio::FileId> identity = fileio::IdentityOf(text)) {
    id = by_identity_.try_emplace(*identity, folder_count_).first->second;
  }
  if (id == folder_count_) ++folder_count_;
  ids_.emplace(text, id);
  return id;
}

void OutputClaims::AddInput(const std::string& input) {
  if (const std::optional<fileio::FileId> identity = fileio::IdentityOf(input)) inputs_.try_emplace(*identity, input);
}

const std::string* OutputClaims::InputAt(const std::string& output) const {
  if (inputs_.empty()) return nullptr;
  const std::optional<fileio::FileId> identity = fileio::IdentityOf(output);
  if (!identity) return nullptr;
  const auto it = inputs_.find(*identity);
  return it != inputs_.end() ? &it->second : nullptr;
}

bool OutputClaims::FoldsCase(std::size_t id, const fs::path& named) {
  if (const auto it = folds_.find(id); it != folds_.end()) return it->second;
  // An input that names no file (a ROM in an archive, "ARCHIVE:ENTRY") is
  // told by the nearest folder above it that is there and has a letter in
  // its name.
  fs::path sample = named;
  std::error_code missing;
  for (fs::path up = named; !fs::exists(sample, missing) && up.has_relative_path();) {
    up = up.parent_path();
    const std::string up_name = Utf8Text(up.filename());
    if (std::any_of(up_name.begin(), up_name.end(), [](char c) { return AsciiSwapCase(c) != c; })) sample = up;
  }
  const std::string name = Utf8Text(sample.filename());
  std::string swapped = name;
  std::transform(swapped.begin(), swapped.end(), swapped.begin(), AsciiSwapCase);
  std::error_code error;
  if (swapped == name || !fs::exists(sample, error)) return false;  // cannot tell yet
  const bool folds = fs::equivalent(sample, sample.parent_path() / PathFromUtf8(swapped), error) && !error;
  folds_.emplace(id, folds);
  return folds;
}

std::string OutputWrittenEarlier(const std::string& output, const std::string& earlier) {
  return output + " was already written from " + earlier + " in this batch.";
}

std::optional<std::string> WrittenFiles::EarlierWriter(const std::string& output, std::size_t drop) const {
  if (written_.empty()) return std::nullopt;
  const std::optional<fileio::FileId> identity = fileio::IdentityOf(output);
  if (!identity) return std::nullopt;
  const auto it = written_.find(*identity);
  if (it == written_.end() || it->second.drop != drop) return std::nullopt;
  return it->second.input;
}

std::optional<std::string> WrittenFiles::WriterOf(const std::string& output, std::size_t drop) const {
  const std::lock_guard lock(mutex_);
  return EarlierWriter(output, drop);
}

std::optional<std::string> WrittenFiles::WriteOnce(const std::string& output, const std::string& input,
                                                   std::size_t drop, const std::function<bool()>& write) {
  const std::lock_guard lock(mutex_);
  if (std::optional<std::string> earlier = EarlierWriter(output, drop); earlier) return earlier;
  if (write()) {
    // The new file is another file than the one it replaced: its own identity.
    if (const std::optional<fileio::FileId> identity = fileio::IdentityOf(output)) {
      written_.insert_or_assign(*identity, Writer{input, drop});
    }
  }
  return std::nullopt;
}

void WrittenFiles::Clear() {
  const std::lock_guard lock(mutex_);
  written_.clear();
}

}  // namespace quillfold
