// Reads arbitrary bytes as a zip archive: every entry is extracted under a
// small limit, and what comes out must hold to what the reader promises.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "archive/zip.h"

namespace {

constexpr std::uint64_t kLimit = 1 << 20;

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quillfold::archive;
  ZipError error;
  const std::unique_ptr<ZipReader> reader = ZipReader::Open(MemorySource(std::span(data, size)), &error);
  if (!reader) {
    Check(error.fault != ZipFault::kNone && !error.reason.empty());
    return 0;
  }
  for (const ZipEntry& entry : reader->entries()) {
    Check(IsUtf8(entry.name));
    const std::string file = EntryFileName(entry.name);
    Check(file.find_first_of("/\\:") == std::string::npos && file != "." && file != "..");
    Check(entry.local_header < size);
    const std::optional<Bytes> bytes = reader->Extract(entry, kLimit, &error);
    if (bytes) {
      Check(bytes->size() == entry.size && bytes->size() <= kLimit && error.fault == ZipFault::kNone);
    } else {
      Check(error.fault != ZipFault::kNone && !error.reason.empty());
    }
  }
  return 0;
}
