// The two roads of a pack. A ROM with up to 15 banks of PRG, or 16 banks
// trimmed to 13, becomes an AP32 packed ROM: header, CHR stream, PRG stream.
// A ROM with 16 banks and no trimming becomes an APRG packed ROM: header, bank
// offset table, sixteen bank streams.
#include "engine/pack.h"

#include <algorithm>
#include <fstream>
#include <optional>
#include <system_error>
#include <utility>

#include "engine/claims.h"
#include "engine/compressor.h"
#include "engine/existing.h"
#include "engine/ines.h"
#include "engine/paths.h"
#include "engine/verify.h"
#include "engine/workers.h"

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

// The input ROM, read piece by piece at absolute offsets, from its file or
// from bytes already in memory.
class RomFile {
 public:
  explicit RomFile(const Bytes* bytes) : bytes_(bytes), size_(static_cast<std::int64_t>(bytes->size())) {}
  explicit RomFile(const std::string& path) {
    const std::filesystem::path native = PathFromUtf8(path);
    std::error_code error;
    if (!std::filesystem::is_regular_file(native, error)) return;
    in_.open(fileio::LongPath(native), std::ios::binary);
    if (!in_) return;
    in_.seekg(0, std::ios::end);
    size_ = in_.tellg();
    if (size_ < 0) in_.close();
  }

  bool is_open() const { return bytes_ != nullptr || in_.is_open(); }
  std::int64_t size() const { return size_; }

  // `count` bytes from `offset`; nullopt when they are not all there.
  std::optional<Bytes> ReadAt(std::int64_t offset, std::int32_t count) {
    if (bytes_ != nullptr) {
      if (offset < 0 || count < 0 || offset + count > size_) return std::nullopt;
      const auto from = bytes_->begin() + static_cast<std::ptrdiff_t>(offset);
      return Bytes(from, from + count);
    }
    Bytes data(static_cast<std::size_t>(count));
    in_.seekg(offset, std::ios::beg);
    if (count > 0 && !in_.read(reinterpret_cast<char*>(data.data()), count)) return std::nullopt;
    return data;
  }

 private:
  const Bytes* bytes_ = nullptr;
  std::ifstream in_;
  std::int64_t size_ = -1;
};

// One pack in progress: the context, the work files, and the blocks handed to
// the compressor so far (reported to on_block once the pack has succeeded).
class Pack {
 public:
  Pack(PackContext& context, Outcome& outcome, const Bytes* bytes = nullptr)
      : context_(context), outcome_(outcome), in_file_(outcome.input), out_file_(outcome.output),
        rom_(bytes != nullptr ? RomFile(bytes) : RomFile(in_file_)) {}

  ~Pack() {
    // Work files never outlive the pack that wrote them.
    if (files_) {
      for (const std::string* path : {&files_->prg_source, &files_->chr_source,
                                      &files_->prg_packed, &files_->chr_packed}) {
        RemoveFile(*path);
      }
    }
  }

  // Packs the ROM and settles the outcome: its kind, its sizes.
  void Run();

 private:
  std::int32_t PackRom();
  // Adds a diagnostic to the outcome.
  void Say(Severity severity, std::string code, std::string text) {
    outcome_.diagnostics.push_back({severity, std::move(code), std::move(text)});
  }
  void Refuse(std::string code, std::string text) { Say(Severity::kError, std::move(code), std::move(text)); }
  void Warn(std::string code, std::string text) { Say(Severity::kWarning, std::move(code), std::move(text)); }
  void Fail(const Diagnostic& why) {
    if (!why.text.empty()) outcome_.diagnostics.push_back(why);
  }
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
  // Compresses every bank at once (see CompressAtOnce); the streams in bank
  // order, or nullopt when any bank failed or the pack was cancelled.
  std::optional<std::vector<Bytes>> CompressBanksAtOnce(const std::vector<PackedBlock>& banks);
  std::int32_t WriteOutput(const Header& header, const Bytes& body);

  PackContext& context_;
  Outcome& outcome_;
  const std::string in_file_;
  const std::string out_file_;
  RomFile rom_;
  std::optional<runner::WorkFiles> files_;
  std::vector<PackedBlock> handed_;
  bool begun_ = false;
};

bool Pack::HasBytes(std::int64_t needed) {
  if (rom_.size() >= needed) return true;
  Refuse("rom-short", "Rom is " + std::to_string(needed - rom_.size()) + " bytes shorter than its header says.");
  return false;
}

void Pack::WarnOfChrCap(const Header& header) {
  if (ines::ChrSize(header) > ines::kChrCap) Warn("chr-capped", kChrCapped);
}

void Pack::Run() {
  outcome_.bytes_in = std::max<std::int64_t>(rom_.size(), 0);
  const std::int32_t size = PackRom();
  outcome_.bytes_out = size;
  outcome_.kind = size != 0 ? Outcome::Kind::kPacked : begun_ ? Outcome::Kind::kFailed : Outcome::Kind::kRefused;
  outcome_.verified = size != 0 && context_.verify;
}

std::int32_t Pack::PackRom() {
  if (context_.written != nullptr) {
    if (const std::optional<std::string> earlier = context_.written->WriterOf(out_file_, context_.drop)) {
      Refuse("output-written-earlier", OutputWrittenEarlier(out_file_, *earlier));
      return 0;
    }
  }
  // An output another program holds open can be neither looked at nor
  // replaced: say so, rather than take it for a file of someone else's.
  if (fileio::InUseByAnotherProgram(out_file_, true)) {
    Refuse("in-use", OutputInUse(out_file_));
    return 0;
  }
  if (!context_.force) {
    if (std::string refusal = ForeignOutput(out_file_); !refusal.empty()) {
      Refuse("output-exists", std::move(refusal));
      return 0;
    }
  }
  if (!rom_.is_open()) {
    const std::string why = WhyUnreadable(in_file_);
    Refuse(why == fileio::kInUse ? "in-use" : "input-unreadable",
           "Cannot read " + ShownName(in_file_) + ": " + (why.empty() ? "it could not be opened" : why));
    return 0;
  }
  if (rom_.size() <= ines::kShortestFile) return 0;

  Header header{};
  const std::optional<Bytes> head = rom_.ReadAt(0, ines::kHeaderSize);
  if (!head) return 0;
  std::copy(head->begin(), head->end(), header.begin());

  if (!ines::HasInesSignature(header)) {
    Refuse("not-ines", kNotInes);
    return 0;
  }
  for (const auto* tag : {&ines::kTagAp32, &ines::kTagAprg}) {
    if (ines::HasTag(header, *tag)) {
      Refuse("already-packed",
             "Rom is already packed: it carries the " + std::string(tag->begin(), tag->end()) + " tag.");
      return 0;
    }
  }
  if (ines::HasTrainer(header)) {
    Refuse("trainer", kTrainer);
    return 0;
  }
  const std::int64_t prg_size = ines::PrgSize(header);
  if (prg_size > ines::kMaxPrgSize) {
    Refuse("prg-too-large", kTooMuchPrg);
    return 0;
  }
  if (prg_size == 0) {
    Refuse("no-prg", kNoPrg);
    return 0;
  }
  if (ines::PrgSizeIsExponent(header) || (ines::ChrSizeIsExponent(header) && ines::ChrSize(header) <= ines::kChrCap)) {
    Refuse("exponent-size", kExponentSize);
    return 0;
  }

  const bool banked_size = prg_size == ines::kMaxPrgSize;
  const bool trimming = banked_size && trim();
  if (banked_size && !trimming) {
    if (ines::ChrSize(header) > 0) {
      Refuse("banked-with-chr", kBankedWithChr);
      return 0;
    }
  } else {
    if (trimming) Warn("prg-trimmed", kTrimming);
    WarnOfChrCap(header);
  }
  const std::int64_t needed = BytesCut(header, trimming);
  if (!HasBytes(needed)) return 0;
  // Bytes past the PRG and CHR the header gives (CHR counted whole, before any cap).
  if (const std::int64_t after = rom_.size() - ines::kHeaderSize - prg_size - ines::ChrSize(header); after > 0) {
    Warn("bytes-after-data",
         "Warning: Rom has " + std::to_string(after) + " bytes after its PRG and CHR data; they are not packed.");
  }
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
    Warn("mapper-unsupported", "Warning: Mapper " + std::to_string(mapper) + " is unsupported!");
  }
  ines::SetTag(header, ines::kTagAp32);

  std::string why;
  files_ = context_.runner.work_files(&why);
  if (!files_) {
    Fail({Severity::kError, "work-files", why});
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
      Fail({Severity::kError, "work-files", why});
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
  Diagnostic why;
  std::optional<Bytes> stream = CompressBlock(context_.runner, raw, source, packed, &why);
  Fail(why);
  return stream;
}

std::optional<std::vector<Bytes>> Pack::CompressBanksAtOnce(const std::vector<PackedBlock>& banks) {
  std::vector<const Bytes*> raw;
  raw.reserve(banks.size());
  for (const PackedBlock& bank : banks) raw.push_back(&bank.raw);
  Diagnostic failure;
  std::optional<std::vector<Bytes>> streams =
      CompressAtOnce(raw, context_.runner.options(), context_.compressor_slots, &failure);
  Fail(failure);
  return streams;
}

std::int32_t Pack::WriteOutput(const Header& header, const Bytes& body) {
  const Bytes head(header.begin(), header.end());
  if (context_.verify || context_.check) {
    Bytes image = head;
    AddArray(image, body);
    if (context_.verify) {
      if (const std::string why = VerifyPackedImage(image, handed_); !why.empty()) {
        Refuse("verify-failed", "Verification failed for " + out_file_ + ": " + why);
        return 0;
      }
    }
    if (context_.check) {
      if (std::string refusal = context_.check(image, handed_); !refusal.empty()) {
        Refuse("check-refused", std::move(refusal));
        return 0;
      }
    }
  }
  std::string why;
  if (context_.make_output_folder && !MakeFolderFor(out_file_, &why)) {
    Refuse("output-folder-failed", "Cannot write " + out_file_ + ": " + why);
    return 0;
  }
  const auto write = [&] { return ReplaceFile(out_file_, head, body, &why, InPlaceLimitsOf(context_.runner.options())); };
  bool written = false;
  if (context_.written == nullptr) {
    written = write();
  } else if (const std::optional<std::string> earlier = context_.written->WriteOnce(
                 out_file_, context_.written_for, context_.drop, [&] { return written = write(); })) {
    // Another pack of the drop wrote this very file while this one worked:
    // turned down as it is, not a failure of its own.
    Refuse("output-written-earlier", OutputWrittenEarlier(out_file_, *earlier));
    begun_ = false;
    return 0;
  }
  if (!written) {
    Refuse(why == fileio::kInUse ? "in-use" : "write-failed", "Cannot write " + out_file_ + ": " + why);
    return 0;
  }
  if (context_.on_block) {
    for (const PackedBlock& block : handed_) context_.on_block(block.kind, block.index, block.raw);
  }
  const std::int64_t size = std::int64_t{GetArrSize(head)} + GetArrSize(body);
  // Still written and reported as packed: the user decides what to keep.
  if (size > rom_.size()) {
    Warn("larger-than-rom",
         "Warning: The packed ROM is " + std::to_string(size - rom_.size()) + " bytes larger than the ROM!");
  }
  return static_cast<std::int32_t>(size);
}

}  // namespace

Outcome PackFile(const std::string& inFile, const std::string& outFile, PackContext& context) {
  Outcome outcome{.input = inFile, .output = outFile};
  Pack(context, outcome).Run();
  return outcome;
}

Outcome PackBytes(const Bytes& rom, const std::string& inName, const std::string& outFile, PackContext& context) {
  Outcome outcome{.input = inName, .output = outFile};
  Pack(context, outcome, &rom).Run();
  return outcome;
}

}  // namespace quillfold
