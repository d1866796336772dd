// The two roads of a pack. A ROM with up to 15 banks of PRG, or 16 banks
// trimmed to 13, becomes an AP32 packed ROM: header, CHR stream, PRG stream.
// A ROM with 16 banks and no trimming becomes an APRG packed ROM: header, bank
// offset table, sixteen bank streams.
#include "engine/pack.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "engine/ines.h"
#include "engine/unpack.h"

namespace quillfold {
namespace {

using ines::Header;

constexpr const char* kTooMuchPrg = "Rom has more than 256k of PRG ROM.  Don't even think about it.";
constexpr const char* kNoPrg = "Rom has no PRG ROM.";
constexpr const char* kNotInes = "Rom does not begin with NES: it is not an iNES ROM.";
constexpr const char* kTrainer = "Rom has a 512-byte trainer.  A packed ROM has no place for it.";
constexpr const char* kExponentSize =
    "Rom gives its size as a NES 2.0 exponent.  A packed ROM has no place for that size.";
constexpr const char* kChrCapped = "Warning: Trimming CHR size down to 128k!";
constexpr const char* kTrimming =
    "Warning: 256k of PRG ROM.  Trimming down to 208k.  Only DW2 can survive this.";
constexpr const char* kBankedWithChr =
    "Rom has 256k of PRG ROM and CHR ROM.  Packed bank by bank it would lose its CHR; "
    "trim the PRG to pack it.";

// The input ROM, read piece by piece at absolute offsets.
class RomFile {
 public:
  explicit RomFile(const std::string& path) {
    const std::filesystem::path native = PathFromUtf8(path);
    std::error_code error;
    if (!std::filesystem::is_regular_file(native, error)) return;
    in_.open(native, std::ios::binary);
    if (!in_) return;
    in_.seekg(0, std::ios::end);
    size_ = in_.tellg();
    if (size_ < 0) in_.close();
  }

  bool is_open() const { return in_.is_open(); }
  std::int64_t size() const { return size_; }

  // `count` bytes from `offset`; nullopt when they are not all there.
  std::optional<Bytes> ReadAt(std::int64_t offset, std::int32_t count) {
    Bytes data(static_cast<std::size_t>(count));
    in_.seekg(offset, std::ios::beg);
    if (count > 0 && !in_.read(reinterpret_cast<char*>(data.data()), count)) return std::nullopt;
    return data;
  }

 private:
  std::ifstream in_;
  std::int64_t size_ = -1;
};

// Runs the compressor on `raw` through the work files `source` and `packed`.
// The stream it wrote, or nullopt with `why` set to the line to log (the
// runner's account of a failed run; empty when the run ended well but left
// no usable stream).
std::optional<Bytes> CompressBlock(runner::Runner& runner, const Bytes& raw, const std::string& source,
                                   const std::string& packed, std::string* why) {
  // A packed file left by an earlier run must never pass for this run's.
  RemoveFile(packed);
  if (std::string reason; !WriteWholeFile(source, raw, &reason)) {
    *why = "Cannot write the work file " + source + ": " + reason;
    return std::nullopt;
  }
  if (!runner.RunApack(source, packed)) {
    *why = runner.failure();
    return std::nullopt;
  }
  // A compressor that exits 0 may still have written nothing usable.
  const std::string compressor = "The compressor " + runner.last_program();
  std::error_code error;
  const std::uintmax_t length = std::filesystem::file_size(PathFromUtf8(packed), error);
  if (error) {
    *why = compressor + " exited with status 0 but wrote no packed file";
    return std::nullopt;
  }
  if (length == 0) {
    *why = compressor + " exited with status 0 but wrote an empty packed file";
    return std::nullopt;
  }
  // No stream the layouts hold is longer than a 24-bit length; a runaway
  // compressor's output is refused before it is read into memory.
  if (length > static_cast<std::uintmax_t>(ines::kLargestStreamOrOffset)) {
    *why = compressor + " wrote " + std::to_string(length) + " bytes, more than the " +
           std::to_string(ines::kLargestStreamOrOffset) + " a packed stream can hold";
    return std::nullopt;
  }
  std::optional<Bytes> stream = ReadWholeFile(packed);
  if (!stream || stream->empty()) *why = "Cannot read the packed work file " + packed;
  if (!stream || stream->empty()) return std::nullopt;
  return stream;
}

// One compressor slot, held for as long as the object lives. Without slots
// every run may go at once.
class SlotHold {
 public:
  // Waits for a free slot, calling `keep_waiting` every `poll` meanwhile;
  // gives up (held() false) when it answers false.
  SlotHold(std::counting_semaphore<>* slots, std::chrono::milliseconds poll,
           const std::function<bool()>& keep_waiting)
      : slots_(slots) {
    if (slots_ == nullptr) return;
    while (!slots_->try_acquire_for(poll)) {
      if (!keep_waiting()) {
        slots_ = nullptr;
        held_ = false;
        return;
      }
    }
  }
  ~SlotHold() {
    if (slots_ != nullptr) slots_->release();
  }
  SlotHold(const SlotHold&) = delete;
  SlotHold& operator=(const SlotHold&) = delete;

  bool held() const { return held_; }

 private:
  std::counting_semaphore<>* slots_;
  bool held_ = true;
};

// One pack in progress: the context, the work files, and the blocks handed to
// the compressor so far (reported to on_block once the pack has succeeded).
class Pack {
 public:
  Pack(PackContext& context, std::string inFile, std::string outFile)
      : context_(context), in_file_(std::move(inFile)), out_file_(std::move(outFile)) {}

  ~Pack() {
    // Work files never outlive the pack that wrote them.
    if (files_) {
      for (const std::string* path : {&files_->prg_source, &files_->chr_source,
                                      &files_->prg_packed, &files_->chr_packed}) {
        RemoveFile(*path);
      }
    }
  }

  std::int32_t Run();
  // True once the ROM has been taken and its pack has begun.
  bool begun() const { return begun_; }

 private:
  void TextOut(const std::string& msg) { context_.log.TextOut(msg); }
  bool trim() const { return context_.trim && context_.trim(); }

  // Refuses the ROM when it ends before `needed` bytes.
  bool HasBytes(std::int64_t needed);
  // Logs the CHR cap warning when the cap applies to the ROM.
  void WarnOfChrCap(const Header& header);

  std::int32_t PackStandard(RomCut cut);
  std::int32_t PackBanked(RomCut cut);

  // Runs the compressor on `raw` through the given work files of the context's
  // runner, on this thread; the stream it wrote, or nullopt when it failed.
  std::optional<Bytes> Compress(const Bytes& raw, const std::string& source, const std::string& packed);
  // Compresses every bank at once, each on a thread of its own; the streams
  // in bank order, or nullopt when any bank failed or the pack was cancelled.
  std::optional<std::vector<Bytes>> CompressBanksAtOnce(const std::vector<PackedBlock>& banks);
  std::int32_t WriteOutput(const Header& header, const Bytes& body);

  PackContext& context_;
  const std::string in_file_;
  const std::string out_file_;
  RomFile rom_{in_file_};
  std::optional<runner::WorkFiles> files_;
  std::vector<PackedBlock> handed_;
  bool begun_ = false;
};

bool Pack::HasBytes(std::int64_t needed) {
  if (rom_.size() >= needed) return true;
  TextOut("Rom is " + std::to_string(needed - rom_.size()) + " bytes shorter than its header says.");
  return false;
}

void Pack::WarnOfChrCap(const Header& header) {
  if (ines::ChrSize(header) > ines::kChrCap) TextOut(kChrCapped);
}

std::int32_t Pack::Run() {
  if (!rom_.is_open()) {
    TextOut("Cannot read " + in_file_);
    return 0;
  }
  if (rom_.size() <= ines::kShortestFile) return 0;

  Header header{};
  const std::optional<Bytes> head = rom_.ReadAt(0, ines::kHeaderSize);
  if (!head) return 0;
  std::copy(head->begin(), head->end(), header.begin());

  if (!ines::HasInesSignature(header)) {
    TextOut(kNotInes);
    return 0;
  }
  for (const auto* tag : {&ines::kTagAp32, &ines::kTagAprg}) {
    if (ines::HasTag(header, *tag)) {
      TextOut("Rom is already packed: it carries the " + std::string(tag->begin(), tag->end()) + " tag.");
      return 0;
    }
  }
  if (ines::HasTrainer(header)) {
    TextOut(kTrainer);
    return 0;
  }
  const std::int64_t prg_size = ines::PrgSize(header);
  if (prg_size > ines::kMaxPrgSize) {
    TextOut(kTooMuchPrg);
    return 0;
  }
  if (prg_size == 0) {
    TextOut(kNoPrg);
    return 0;
  }
  if (ines::PrgSizeIsExponent(header) || (ines::ChrSizeIsExponent(header) && ines::ChrSize(header) <= ines::kChrCap)) {
    TextOut(kExponentSize);
    return 0;
  }

  const bool banked_size = prg_size == ines::kMaxPrgSize;
  const bool trimming = banked_size && trim();
  if (banked_size && !trimming) {
    if (ines::ChrSize(header) > 0) {
      TextOut(kBankedWithChr);
      return 0;
    }
  } else {
    if (trimming) TextOut(kTrimming);
    WarnOfChrCap(header);
  }
  const std::int64_t needed = BytesCut(header, trimming);
  if (!HasBytes(needed)) return 0;
  const std::optional<Bytes> image = rom_.ReadAt(0, static_cast<std::int32_t>(needed));
  if (!image) return 0;
  std::optional<RomCut> cut = CutRom(*image, trimming);
  if (!cut) return 0;
  begun_ = true;
  return cut->banked ? PackBanked(std::move(*cut)) : PackStandard(std::move(*cut));
}

std::int32_t Pack::PackStandard(RomCut cut) {
  Header& header = cut.header;
  const int mapper = ines::MapperNumber(header);
  if (!ines::IsSupportedMapper(mapper)) {
    TextOut("Warning: Mapper " + std::to_string(mapper) + " is unsupported!");
  }
  ines::SetTag(header, ines::kTagAp32);

  std::string why;
  files_ = context_.runner.work_files(&why);
  if (!files_) {
    TextOut(why);
    return 0;
  }

  // The compressor runs on the PRG first, then on the CHR.
  PackedBlock& prg = cut.blocks.front();
  const std::optional<Bytes> prg_stream = Compress(prg.raw, files_->prg_source, files_->prg_packed);
  if (!prg_stream) return 0;
  handed_.push_back(std::move(prg));

  Bytes body;
  if (cut.blocks.size() > 1) {
    PackedBlock& chr = cut.blocks[1];
    const std::optional<Bytes> chr_stream = Compress(chr.raw, files_->chr_source, files_->chr_packed);
    if (!chr_stream || GetArrSize(*chr_stream) > ines::kLargestStreamOrOffset) return 0;
    ines::WriteLe(header, ines::kChrLengthAt, 3, static_cast<std::uint32_t>(chr_stream->size()));
    AddArray(body, *chr_stream);
    handed_.push_back(std::move(chr));
  }
  AddArray(body, *prg_stream);
  return WriteOutput(header, body);
}

std::int32_t Pack::PackBanked(RomCut cut) {
  std::optional<std::vector<Bytes>> at_once;
  if (context_.compressor_slots != nullptr) {
    at_once = CompressBanksAtOnce(cut.blocks);
    if (!at_once) return 0;
  } else {
    std::string why;
    files_ = context_.runner.work_files(&why);
    if (!files_) {
      TextOut(why);
      return 0;
    }
  }

  Bytes body(ines::kBankTableSize, 0);
  std::uint32_t stream_offset = ines::kBankTableSize;  // from the start of the table
  for (std::size_t i = 0; i < cut.blocks.size(); ++i) {
    PackedBlock& bank = cut.blocks[i];
    // One after another, each on the same work files, unless they all ran at once.
    const std::optional<Bytes> stream =
        at_once ? std::move((*at_once)[i]) : Compress(bank.raw, files_->prg_source, files_->prg_packed);
    if (!stream) return 0;
    // Each entry is three offset bytes, low first, and a zero byte.
    ines::WriteLe(body, static_cast<std::size_t>(4 * bank.index), 3, stream_offset);
    AddArray(body, *stream);
    stream_offset += static_cast<std::uint32_t>(stream->size());
    if (stream_offset > static_cast<std::uint32_t>(ines::kLargestStreamOrOffset)) return 0;
    handed_.push_back(std::move(bank));
  }
  ines::SetTag(cut.header, ines::kTagAprg);
  return WriteOutput(cut.header, body);
}

std::optional<Bytes> Pack::Compress(const Bytes& raw, const std::string& source, const std::string& packed) {
  const runner::RunnerOptions& options = context_.runner.options();
  const SlotHold slot(context_.compressor_slots, options.poll_interval, [&options] {
    // This thread is the window's: it stays alive while it waits its turn.
    if (options.service_events) options.service_events();
    return options.cancel == nullptr || !options.cancel->load();
  });
  if (!slot.held()) return std::nullopt;
  std::string why;
  std::optional<Bytes> stream = CompressBlock(context_.runner, raw, source, packed, &why);
  if (!why.empty()) TextOut(why);
  return stream;
}

std::optional<std::vector<Bytes>> Pack::CompressBanksAtOnce(const std::vector<PackedBlock>& banks) {
  const runner::RunnerOptions& options = context_.runner.options();
  // Set when the pack is cancelled or a bank fails: ends every compressor
  // still running and every wait for a slot.
  std::atomic<bool> stop{false};
  // Each bank's runner, and so its private work folder, is its own. Only this
  // thread services the window's events.
  runner::RunnerOptions bank_options = options;
  bank_options.service_events = nullptr;
  bank_options.cancel = &stop;

  std::mutex mutex;
  std::condition_variable changed;
  std::size_t finished = 0;
  std::vector<std::optional<Bytes>> streams(banks.size());
  std::string failure;  // the line of the bank that failed first, if it has one

  const auto compress_bank = [&](std::size_t bank) {
    std::optional<Bytes> stream;
    std::string why;
    {
      runner::Runner runner(bank_options);
      const SlotHold slot(context_.compressor_slots, options.poll_interval, [&stop] { return !stop.load(); });
      if (slot.held() && !stop.load()) {
        if (const std::optional<runner::WorkFiles> files = runner.work_files(&why)) {
          stream = CompressBlock(runner, banks[bank].raw, files->prg_source, files->prg_packed, &why);
        }
      }
    }  // the slot first, then the work folder
    const std::lock_guard lock(mutex);
    if (!stream && !stop.exchange(true)) failure = why;
    streams[bank] = std::move(stream);
    ++finished;
    changed.notify_all();
  };

  {
    std::vector<std::jthread> threads;
    threads.reserve(banks.size());
    for (std::size_t bank = 0; bank < banks.size(); ++bank) threads.emplace_back(compress_bank, bank);
    std::unique_lock lock(mutex);
    while (finished < banks.size()) {
      changed.wait_for(lock, options.poll_interval);
      lock.unlock();
      if (options.service_events) options.service_events();
      if (options.cancel != nullptr && options.cancel->load()) stop.store(true);
      lock.lock();
    }
  }  // every bank's thread has ended here

  if (!failure.empty()) TextOut(failure);
  std::vector<Bytes> all;
  for (std::optional<Bytes>& stream : streams) {
    if (!stream) return std::nullopt;
    all.push_back(std::move(*stream));
  }
  return all;
}

std::int32_t Pack::WriteOutput(const Header& header, const Bytes& body) {
  const Bytes head(header.begin(), header.end());
  if (context_.verify || context_.check) {
    Bytes image = head;
    AddArray(image, body);
    if (context_.verify) {
      if (const std::string why = VerifyPackedImage(image, handed_); !why.empty()) {
        TextOut("Verification failed for " + out_file_ + ": " + why);
        return 0;
      }
    }
    if (context_.check) {
      if (const std::string refusal = context_.check(image, handed_); !refusal.empty()) {
        TextOut(refusal);
        return 0;
      }
    }
  }
  std::string why;
  if (!ReplaceFile(out_file_, head, body, &why)) {
    TextOut("Cannot write " + out_file_ + ": " + why);
    return 0;
  }
  if (context_.on_block) {
    for (const PackedBlock& block : handed_) context_.on_block(block.kind, block.index, block.raw);
  }
  const std::int64_t size = std::int64_t{GetArrSize(head)} + GetArrSize(body);
  // Still written and reported as packed: the user decides what to keep.
  if (size > rom_.size()) {
    TextOut("Warning: The packed ROM is " + std::to_string(size - rom_.size()) + " bytes larger than the ROM!");
  }
  return static_cast<std::int32_t>(size);
}

}  // namespace

std::int32_t PackFile(const std::string& inFile, const std::string& outFile, PackContext& context) {
  Pack pack(context, inFile, outFile);
  const std::int32_t size = pack.Run();
  context.failed = size == 0 && pack.begun();
  return size;
}

}  // namespace quillfold
