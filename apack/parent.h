// How the apack program ends with the program that started it. One file per
// platform behind this: parent_posix.cpp, parent_win32.cpp.
#pragma once

namespace apack::tool {

// Started by quillfold, which puts its process id into QUILLFOLD_PARENT_PID,
// apack ends when that program dies (killed, say), instead of running on
// with nobody to read its result. Returns false, having said why on standard
// error, when quillfold is gone already; true otherwise, and always when
// apack was started by anything else.
bool EndWithTheParent();

}  // namespace apack::tool
