# Windows end-to-end tests: the x86_64 build of the updater run as a real
# process under wine64 in Xvfb, against the servers of the POSIX end-to-end
# tests; and the i686 release build, inspected as a file (i686.cmake runs it). Included by
# tests/CMakeLists.txt (host build). Each group is registered only where its
# tools are present: the mingw-w64 compilers, and for the run wine64, Xvfb
# and ImageMagick.
#
# Both executables are built here with their toolchains (the x86_64 one with
# the update server https://localhost:46443, the port the Wine tests hold),
# unless TUVELU_WINE_EXE / TUVELU_RELEASE_EXE name executables built that way:
#   cmake -S . -B build-wine -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-x86_64.cmake \
#         -DTUVELU_UPDATE_SERVER_BASE=https://localhost:46443
#   ... -DTUVELU_WINE_EXE=$PWD/build-wine/tuvelu.exe
# Run them alone with: ctest --test-dir BUILD -L wine --output-on-failure

set(TUVELU_WINE_PORT 46443)
set(TUVELU_WINE_EXE "" CACHE FILEPATH
    "x86_64 tuvelu.exe built for https://localhost:${TUVELU_WINE_PORT}; empty: build it here")
set(TUVELU_RELEASE_EXE "" CACHE FILEPATH "i686 release tuvelu.exe; empty: build it here")

find_package(Python3 COMPONENTS Interpreter)
include(ExternalProject)
set(TUVELU_WINE_SRC ${CMAKE_CURRENT_SOURCE_DIR}/wine)

# Builds the updater with a mingw-w64 toolchain into BUILD_DIR.
function(tuvelu_windows_build target toolchain build_dir)
  ExternalProject_Add(${target}
    SOURCE_DIR ${PROJECT_SOURCE_DIR}
    BINARY_DIR ${build_dir}
    CMAKE_ARGS
      -DCMAKE_TOOLCHAIN_FILE=${PROJECT_SOURCE_DIR}/cmake/${toolchain}
      -DCMAKE_BUILD_TYPE=Release
      -DTUVELU_WERROR=${TUVELU_WERROR}
      ${ARGN}
    INSTALL_COMMAND ""
    BUILD_ALWAYS ON)
endfunction()

# ------------------------------------------------------------ i686 release

find_program(TUVELU_MINGW32_GCC i686-w64-mingw32-gcc-win32)
if(TUVELU_MINGW32_GCC AND Python3_EXECUTABLE)
  if(TUVELU_RELEASE_EXE)
    set(tuvelu_release ${TUVELU_RELEASE_EXE})
  else()
    set(tuvelu_release_build_dir ${CMAKE_BINARY_DIR}/tuvelu-release-build)
    tuvelu_windows_build(tuvelu_release_build mingw-i686.cmake ${tuvelu_release_build_dir}
      -DTUVELU_TESTS=OFF)
    set(tuvelu_release ${tuvelu_release_build_dir}/tuvelu.exe)
  endif()
  add_test(NAME windows_release_executable
    COMMAND ${Python3_EXECUTABLE} -m unittest -v test_release_executable
    WORKING_DIRECTORY ${TUVELU_WINE_SRC})
  set_tests_properties(windows_release_executable PROPERTIES
    LABELS wine
    ENVIRONMENT "TUVELU_RELEASE_EXE=${tuvelu_release};PYTHONDONTWRITEBYTECODE=1")
else()
  message(STATUS "Release executable test not registered: i686 mingw-w64 compiler not found")
endif()

# ------------------------------------------------------------ x86_64 under Wine

find_program(TUVELU_MINGW64_GCC x86_64-w64-mingw32-gcc)
find_program(TUVELU_WINE64 wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH)
find_program(TUVELU_XVFB Xvfb)
find_program(TUVELU_IMPORT import)
foreach(tool TUVELU_MINGW64_GCC TUVELU_WINE64 TUVELU_XVFB TUVELU_IMPORT Python3_EXECUTABLE)
  if(NOT ${tool})
    message(STATUS "Wine end-to-end tests not registered: ${tool} not found")
    return()
  endif()
endforeach()

set(TUVELU_WINE_BIN ${CMAKE_CURRENT_BINARY_DIR}/wine)
set(tuvelu_wine_cflags -O2 -Wall -Wextra -Werror -municode -static)

add_custom_command(
  OUTPUT ${TUVELU_WINE_BIN}/winprobe.exe
  COMMAND ${CMAKE_COMMAND} -E make_directory ${TUVELU_WINE_BIN}
  COMMAND ${TUVELU_MINGW64_GCC} ${tuvelu_wine_cflags} -o ${TUVELU_WINE_BIN}/winprobe.exe
          ${TUVELU_WINE_SRC}/winprobe.c -lgdi32 -luser32 -lcrypt32 -lpsapi
  DEPENDS ${TUVELU_WINE_SRC}/winprobe.c
  COMMENT "Building the Wine tests' window probe")
add_custom_command(
  OUTPUT ${TUVELU_WINE_BIN}/stand_in_main.exe
  COMMAND ${CMAKE_COMMAND} -E make_directory ${TUVELU_WINE_BIN}
  COMMAND ${TUVELU_MINGW64_GCC} ${tuvelu_wine_cflags} -mwindows
          -o ${TUVELU_WINE_BIN}/stand_in_main.exe ${TUVELU_WINE_SRC}/stand_in_main.c
  DEPENDS ${TUVELU_WINE_SRC}/stand_in_main.c
  COMMENT "Building the Wine tests' stand-in main program")
add_custom_target(tuvelu_wine_helpers ALL
  DEPENDS ${TUVELU_WINE_BIN}/winprobe.exe ${TUVELU_WINE_BIN}/stand_in_main.exe)

set(tuvelu_wine_env
  TUVELU_WINE_PROBE=${TUVELU_WINE_BIN}/winprobe.exe
  TUVELU_WINE_STAND_IN=${TUVELU_WINE_BIN}/stand_in_main.exe
  TUVELU_WINE_PORT=${TUVELU_WINE_PORT}
  PYTHONPATH=${CMAKE_CURRENT_SOURCE_DIR}/e2e:${TUVELU_WINE_SRC}
  PYTHONDONTWRITEBYTECODE=1)

if(TUVELU_WINE_EXE)
  set(tuvelu_wine_updater ${TUVELU_WINE_EXE})
else()
  # Built with the backend's own test program, tuvelu_win32_tests.exe.
  set(tuvelu_wine_build_dir ${CMAKE_BINARY_DIR}/tuvelu-wine-build)
  tuvelu_windows_build(tuvelu_wine_build mingw-x86_64.cmake ${tuvelu_wine_build_dir}
    -DTUVELU_UPDATE_SERVER_BASE=https://localhost:${TUVELU_WINE_PORT}
    -DTUVELU_TESTS=ON
    -DTUVELU_TEST_PACKAGE_PUBLIC_KEY=${TUVELU_TEST_PACKAGE_PUBLIC_KEY})
  set(tuvelu_wine_updater ${tuvelu_wine_build_dir}/tuvelu.exe)
  # The same updater with the test-only publisher key built in.
  list(APPEND tuvelu_wine_env
    TUVELU_WINE_SIGNED_UPDATER=${tuvelu_wine_build_dir}/tuvelu_signed_test.exe
    TUVELU_WINE_PARALLEL_UPDATER=${tuvelu_wine_build_dir}/tuvelu_parallel_test.exe
    TUVELU_WINE_DIFFERENTIAL_UPDATER=${tuvelu_wine_build_dir}/tuvelu_differential_test.exe
    TUVELU_TEST_PACKAGE_KEY=${TUVELU_TEST_PACKAGE_KEY})
  # The release tool of the same build, and the Linux one to compare with.
  list(APPEND tuvelu_wine_env
    TUVELU_WINE_RELEASE_TOOL=${tuvelu_wine_build_dir}/tuvelu-release.exe
    TUVELU_RELEASE_TOOL=$<TARGET_FILE:tuvelu-release>)

  # The Windows release tool's keys and signatures, checked with openssl.
  add_test(NAME wine_release_tool_signing
    COMMAND ${Python3_EXECUTABLE} -m unittest -v test_wine_signing
    WORKING_DIRECTORY ${TUVELU_WINE_SRC})
  set_tests_properties(wine_release_tool_signing PROPERTIES
    LABELS wine
    RUN_SERIAL TRUE
    TIMEOUT 300
    ENVIRONMENT "TUVELU_WINE_RELEASE_TOOL=${tuvelu_wine_build_dir}/tuvelu-release.exe;${tuvelu_wine_env}")

  add_test(NAME wine_backend_program
    COMMAND ${Python3_EXECUTABLE} run_in_wine.py ${TUVELU_WINE_BIN}/winprobe.exe
            ${tuvelu_wine_build_dir}/platform/win32/tuvelu_win32_tests.exe
    WORKING_DIRECTORY ${TUVELU_WINE_SRC})
  set_tests_properties(wine_backend_program PROPERTIES
    LABELS wine
    RUN_SERIAL TRUE
    TIMEOUT 600
    ENVIRONMENT "${tuvelu_wine_env}")
endif()

add_test(NAME wine_end_to_end
  COMMAND ${Python3_EXECUTABLE} -m unittest -v test_wine_end_to_end
  WORKING_DIRECTORY ${TUVELU_WINE_SRC})
set_tests_properties(wine_end_to_end PROPERTIES
  LABELS wine
  RUN_SERIAL TRUE
  TIMEOUT 1500
  ENVIRONMENT "TUVELU_WINE_UPDATER=${tuvelu_wine_updater};${tuvelu_wine_env}")
