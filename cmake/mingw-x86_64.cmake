# Cross-compiles 64-bit Windows programs on Linux with Debian's MinGW-w64
# (g++-mingw-w64-x86-64-posix): the "windows64" preset, build-win64/.
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(QUILLFOLD_MINGW_TRIPLET x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw.cmake)
