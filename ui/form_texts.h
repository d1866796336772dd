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
// What the window's --help says after its usage line, on every platform.
inline constexpr char kWindowHelp[] =
    "Opens the packer's window. Each NES ROM dropped on it, or named here, is packed\n"
    "into a file beside it named with the suffix _k.nes; a .zip archive stands for\n"
    "the .nes files inside it, a folder for every .nes and .zip file inside it and\n"
    "its subfolders. When the window is open already, the files named here go to it\n"
    "and this start ends.\n"
    "\n"
    "  -h, --help     show this text and exit\n"
    "  -V, --version  show the version and exit\n";

inline constexpr char kLabel1Caption[] = "Drag and drop on NES ROMS!  Max size = 257KB";
inline constexpr char kChkTrimCaption[] = "Trim PRG to 208k (for DW2)";

}  // namespace quillfold::ui
