// The words frmMain shows, shared by the Qt and the Win32 window. UTF-8 (all
// of them ASCII, so a window may also widen them byte by byte).
#pragma once

namespace quillfold::ui {

inline constexpr char kFormCaption[] = "Quillfold r5";
inline constexpr char kLabel1Caption[] = "Drag and drop on NES ROMS!  Max size = 257KB";
inline constexpr char kChkTrimCaption[] = "Trim PRG to 208k (for DW2)";

}  // namespace quillfold::ui
