# Shared part of the mingw-w64 toolchain files. Expects TUVELU_MINGW_TRIPLE.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_VERSION 6.1)

set(CMAKE_C_COMPILER ${TUVELU_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TUVELU_MINGW_TRIPLE}-g++-posix)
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
