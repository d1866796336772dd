# Cross-compiles 32-bit Windows programs on Linux with Debian's MinGW-w64
# (g++-mingw-w64-i686-posix): the "windows" preset, build-win/.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(QUILLFOLD_MINGW_TRIPLET i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw.cmake)
