#include "engine/rom_report.h"

namespace quillfold {

std::string_view LayoutName(PackedLayout layout) { return layout == PackedLayout::kAprg ? "APRG" : "AP32"; }

std::string_view FaultCode(RomFault fault) {
  switch (fault) {
    case RomFault::kNone: return "";
    case RomFault::kPlainRom: return "not-packed";
    case RomFault::kNotRom: return "not-ines";
    case RomFault::kCannotRead: return "input-unreadable";
    case RomFault::kTooShort: return "too-short";
    case RomFault::kTooLarge: return "too-large";
    case RomFault::kPastEnd: return "past-end";
    case RomFault::kBadTable: return "bad-bank-table";
    case RomFault::kBadCount: return "bad-prg-count";
    case RomFault::kStreamCorrupt: return "stream-corrupt";
    case RomFault::kStreamCutShort: return "stream-cut-short";
    case RomFault::kStreamTooLong: return "stream-too-long";
    case RomFault::kStreamTooShort: return "stream-too-short";
    case RomFault::kTrailingBytes: return "trailing-bytes";
  }
  return "";
}

}  // namespace quillfold
