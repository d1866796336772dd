// The words frmMain shows, shared by the Qt and the Win32 window, in UTF-8.
#pragma once

#include <cstddef>
#include <string>

namespace quillfold::ui {

inline constexpr char kFormCaption[] = "Quillfold r5";
// Between the caption and a running batch's count: " — " (an em dash).
inline constexpr char kProgressSeparator[] = " \xE2\x80\x94 ";

// The window's caption while a batch runs: "Quillfold r5 — 412/1000", the
// files done of those known so far (drops made during the batch add theirs).
inline std::string ProgressCaption(std::size_t done, std::size_t total) {
  return std::string(kFormCaption) + kProgressSeparator + std::to_string(done) + "/" + std::to_string(total);
}
inline constexpr char kLabel1Caption[] = "Drag and drop on NES ROMS!  Max size = 257KB";
inline constexpr char kChkTrimCaption[] = "Trim PRG to 208k (for DW2)";

}  // namespace quillfold::ui
