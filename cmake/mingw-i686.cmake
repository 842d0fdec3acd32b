# The release: 32-bit Windows, built with mingw-w64.
#   cmake -S . -B build-win32 -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake
set(CMAKE_SYSTEM_PROCESSOR x86)
set(TUVELU_MINGW_TRIPLE i686-w64-mingw32)
# The program has one thread. With the win32 thread model the C++ runtime's
# few locks are Windows' own, and the POSIX threads library (some 33 KB) stays
# out of the release.
set(TUVELU_MINGW_THREADS win32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
