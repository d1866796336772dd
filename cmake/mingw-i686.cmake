# Cross-compiles 32-bit Windows programs on Linux with Debian's MinGW-w64
# (the posix threading flavour, which std::thread and GoogleTest need).
# Every program is linked statically, so bin/ holds plain .exe files that run
# on a bare Windows (or Wine) with no MinGW DLLs beside them.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(QUILLFOLD_MINGW_TRIPLET i686-w64-mingw32)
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

# Lets ctest (and GoogleTest's test discovery) run the .exe files under Wine.
find_program(QUILLFOLD_WINE wine)
if(QUILLFOLD_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QUILLFOLD_WINE})
endif()

# find_package(ZLIB) takes libz.a, not the import library of zlib1.dll.
set(ZLIB_USE_STATIC_LIBS ON)
