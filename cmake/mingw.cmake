# What the MinGW-w64 cross builds share (cmake/mingw-i686.cmake for 32-bit
# Windows, cmake/mingw-x86_64.cmake for 64-bit): each sets
# QUILLFOLD_MINGW_TRIPLET and CMAKE_SYSTEM_PROCESSOR, then includes this.
# Debian's posix threading flavour of the compilers is the one std::thread
# and GoogleTest need. Every program is linked statically, so bin/ holds
# plain .exe files that run on a bare Windows (or Wine) with no MinGW DLLs
# beside them.
set(CMAKE_SYSTEM_NAME Windows)

set(CMAKE_C_COMPILER ${QUILLFOLD_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QUILLFOLD_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${QUILLFOLD_MINGW_TRIPLET}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${QUILLFOLD_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
# Release programs go out without their symbol tables.
set(CMAKE_EXE_LINKER_FLAGS_RELEASE_INIT "-s")

# Lets ctest (and GoogleTest's test discovery) run the .exe files under Wine:
# Debian's wine starts 32-bit and 64-bit programs alike (the 64-bit ones need
# the wine64 package and a 64-bit prefix, scripts/lib/wine.sh).
find_program(QUILLFOLD_WINE wine)
if(QUILLFOLD_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QUILLFOLD_WINE})
endif()

# find_package(ZLIB) takes libz.a, not the import library of zlib1.dll
# (libz-mingw-w64-dev has both, for each of the two architectures).
set(ZLIB_USE_STATIC_LIBS ON)
