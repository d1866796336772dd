// The outputs of one batch, each held by the input that is to write it, so
// that two inputs that would write the same file are done once.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fileio/fileio.h"

namespace quillfold {

// The outputs of one batch, each held by the input that is to write it. An
// input whose output is held by an earlier one waits for it: once that one
// has written the file, a later one of the same drop is refused, while one of
// a later drop (the user asking again) takes the output over and writes it
// anew; if the earlier one failed, the later one takes the output over. Two outputs are the same file when their text is the
// same after the folder is resolved (links, "..", spellings of one folder),
// with the name's case ignored in a folder whose file system ignores it.
class OutputClaims {
 public:
  enum class State { kRunning, kWritten, kFailed };
  struct Claim {
    std::size_t holder;  // the input's place in the batch
    std::size_t drop;    // the drop (one call of the batch's entry) it came with
    std::string input;
    State state;
  };

  // Whose claim stands in the way of `input` (at `place` in the batch, from
  // drop number `drop`) writing `output`. nullptr when there is none: `input`
  // then holds the output.
  const Claim* Take(std::size_t place, std::size_t drop, const std::string& input, const std::string& output);

  // Records whether the input at `place` wrote its output.
  void Finish(std::size_t place, bool written);

  // Makes `input` one of the batch's inputs, known by the file it is (its
  // device and number), so that no output is ever written over it.
  void AddInput(const std::string& input);

  // The input of the batch that `output` is the very file of (the same path,
  // a symbolic or hard link to it), measured now; nullptr when there is none.
  const std::string* InputAt(const std::string& output) const;

 private:
  // Where an output lands: its folder's number and its name there, and a
  // file in that folder to tell by whether the folder ignores case.
  struct Key {
    std::size_t folder;
    std::string name;
    std::filesystem::path sample;
  };
  Key KeyOf(const std::string& input, const std::string& output);
  // One number for each folder, whatever path leads to it.
  std::size_t FolderId(const std::filesystem::path& folder);
  // Whether the folder `id` ignores case, told by `sample`, a file in it:
  // does its name in the other case lead to the same file?
  bool FoldsCase(std::size_t id, const std::filesystem::path& sample);

  std::map<std::string, Claim> claims_;
  std::map<std::size_t, std::string> held_by_;  // the claim each running input holds
  std::map<std::string, std::string> folded_;    // the first claim of each name in lower case
  // Folder numbers by the folder's text, and by the folder itself: each new
  // folder is looked up once, never compared with every one seen.
  std::map<std::string, std::size_t> ids_;
  std::map<fileio::FileId, std::size_t> by_identity_;
  std::size_t folder_count_ = 0;
  std::map<std::size_t, bool> folds_;
  std::map<fileio::FileId, std::string> inputs_;
};

// The files a batch's packs have written, each known by the file it is on
// disk (its device and number; on Windows its volume's serial number and its
// index), never by the name it was written under: in a folder that ignores
// case, "Game_k.nes" and "game_k.NES" are one file, whatever the names the
// folder lists. A pack asks before it begins and again as it writes, so that
// one file is never written twice by one drop, however the packs of a batch
// overlap.
class WrittenFiles {
 public:
  // The input of drop `drop` that wrote the file `output` leads to now
  // (links followed); nullopt when none did, or `output` is not there.
  std::optional<std::string> WriterOf(const std::string& output, std::size_t drop) const;

  // Writes `output` for `input` of drop `drop` by calling `write`, unless the
  // file it leads to was written by another input of that drop: `write` is
  // then not called, and that input is returned. While `write` runs no other
  // pack of the batch writes; once it has succeeded the file is recorded.
  std::optional<std::string> WriteOnce(const std::string& output, const std::string& input, std::size_t drop,
                                       const std::function<bool()>& write);

  // Forgets every file: the batch has ended.
  void Clear();

 private:
  struct Writer {
    std::string input;
    std::size_t drop;
  };
  std::optional<std::string> EarlierWriter(const std::string& output, std::size_t drop) const;

  mutable std::mutex mutex_;
  std::map<fileio::FileId, Writer> written_;
};

// The line that refuses `input`: its output `output` is a file that `earlier`
// wrote in this batch.
std::string OutputWrittenEarlier(const std::string& output, const std::string& earlier);

}  // namespace quillfold
