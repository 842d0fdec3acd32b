# 64-bit Windows build of the same source, the one run under wine64 in tests.
#   cmake -S . -B build-win64 -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-x86_64.cmake
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(TUVELU_MINGW_TRIPLE x86_64-w64-mingw32)
set(TUVELU_MINGW_THREADS posix)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
