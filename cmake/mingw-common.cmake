# Shared part of the mingw-w64 toolchain files. Expects TUVELU_MINGW_TRIPLE
# and TUVELU_MINGW_THREADS, the compiler's thread model (posix or win32).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_VERSION 6.1)

set(CMAKE_C_COMPILER ${TUVELU_MINGW_TRIPLE}-gcc-${TUVELU_MINGW_THREADS})
set(CMAKE_CXX_COMPILER ${TUVELU_MINGW_TRIPLE}-g++-${TUVELU_MINGW_THREADS})
set(CMAKE_RC_COMPILER ${TUVELU_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${TUVELU_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The executable must need nothing but system DLLs: take libz.a, not the
# import library of zlib1.dll.
set(ZLIB_USE_STATIC_LIBS ON)

# Small code for the whole build, core included; unused sections are dropped
# at link time (see platform/win32/CMakeLists.txt).
set(CMAKE_C_FLAGS_INIT "-ffunction-sections -fdata-sections")
# -Wno-restrict: GCC 12 reports a false overlap inside libstdc++'s
# std::string assignment when it inlines it at -Os (GCC bug 105329).
set(CMAKE_CXX_FLAGS_INIT "-ffunction-sections -fdata-sections -Wno-restrict")
# The Release defaults would append -O3 to an _INIT value; set them whole.
set(CMAKE_C_FLAGS_RELEASE "-Os -DNDEBUG" CACHE STRING "Flags for Release builds")
set(CMAKE_CXX_FLAGS_RELEASE "-Os -DNDEBUG" CACHE STRING "Flags for Release builds")
# Link-time optimisation of the Release build (set in platform/win32/CMakeLists.txt)
# as one partition: GCC 12 for mingw-w64 stops with an internal error when
# it splits the program into several.
set(CMAKE_EXE_LINKER_FLAGS_RELEASE "-flto-partition=none" CACHE STRING
    "Linker flags for Release builds")
