#include "engine/batch.h"

#include <filesystem>
#include <system_error>

namespace quillfold {

std::int32_t InStrRev2(std::string_view str, std::string_view lookfor) {
  if (lookfor.size() != 1) return 0;
  for (std::size_t i = str.size(); i > 0; --i) {
    if (str[i - 1] == lookfor[0]) return static_cast<std::int32_t>(i);
  }
  return 0;
}

std::string_view NativeSeparators() {
  return std::filesystem::path::preferred_separator == '\\' ? std::string_view("\\/")
                                                            : std::string_view("/");
}

std::string OutputPath(const std::string& inFile, std::string_view separators) {
  return PathWithSuffix(inFile, "_k.nes", separators);
}

std::string PathWithSuffix(const std::string& inFile, std::string_view suffix, std::string_view separators) {
  // Only a dot in the file's own name starts its extension: cutting at a dot
  // in a folder's name would put the packed ROM in another folder.
  const std::size_t name_start = inFile.find_last_of(separators) + 1;  // npos + 1 == 0
  const std::int32_t k = InStrRev2(std::string_view(inFile).substr(name_start), ".");
  const std::string stem = k > 0 ? inFile.substr(0, name_start + static_cast<std::size_t>(k) - 1) : inFile;
  return stem + std::string(suffix);
}

std::int32_t PackAndReport(const std::string& inFile, PackContext& context) {
  const std::string outFile = OutputPath(inFile);
  const std::int32_t size = PackFile(inFile, outFile, context);
  if (size != 0) {
    context.log.TextOut("Compressed NES file " + outFile + " down to " + std::to_string(size) + " bytes.");
  } else {
    context.log.TextOut("Unable to pack " + inFile);
  }
  return size;
}

BatchDriver::BatchDriver(PackContext& context, Options options)
    : context_(context), options_(options) {}

void BatchDriver::Form_OLEDragDrop(const std::vector<std::string>& files) {
  if (options_.enter_program_dir) {
    const std::string program_dir = runner::ProgramDirectory();
    std::error_code ignored;
    if (!program_dir.empty()) std::filesystem::current_path(PathFromUtf8(program_dir), ignored);
  }
  queue_.insert(queue_.end(), files.begin(), files.end());
  // A drop that arrives while the compressor is awaited reaches us from inside
  // the running batch: its files wait their turn in the queue.
  if (running_) return;

  running_ = true;
  struct Idle {
    bool& running;
    ~Idle() { running = false; }
  } idle{running_};
  const std::atomic<bool>* cancel = context_.runner.options().cancel;
  while (!queue_.empty()) {
    if (cancel != nullptr && cancel->load()) {
      queue_.clear();
      break;
    }
    const std::string path = std::move(queue_.front());
    queue_.pop_front();
    PackAndReport(path, context_);
  }
}

}  // namespace quillfold
