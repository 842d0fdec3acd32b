# The i686 release as a real process: 32-bit Wine in a Debian i386 root, run
# through QEMU user-mode emulation (this kernel runs no 32-bit programs
# itself). scripts/i686-emulation.sh makes the root once per machine and
# registers the emulator and mounts the root only while a test runs; root is
# needed. Included by tests/CMakeLists.txt (host build); registered only where
# its tools are present.
#
#   i686_backend_program  the backend's own test program, built for i686
#   i686_end_to_end       the Wine end-to-end suite (test_wine_end_to_end.py)
#                         against an i686 build of the release's source for
#                         https://localhost:46443, less the tests it marks
#                         @x86_64_only
# The test CA is trusted by the 32-bit prefix's own Root store only, as in
# the x86_64 run.
#
# Run them alone with: ctest --test-dir BUILD -L i686 --output-on-failure

find_package(Python3 COMPONENTS Interpreter)
find_program(TUVELU_I686_GCC i686-w64-mingw32-gcc-win32)
find_program(TUVELU_DEBOOTSTRAP debootstrap PATHS /usr/sbin /sbin)
find_program(TUVELU_I686_XVFB Xvfb)
find_program(TUVELU_I686_IMPORT import)
foreach(tool TUVELU_I686_GCC TUVELU_DEBOOTSTRAP TUVELU_I686_XVFB TUVELU_I686_IMPORT
             Python3_EXECUTABLE)
  if(NOT ${tool})
    message(STATUS "i686 emulated tests not registered: ${tool} not found")
    return()
  endif()
endforeach()

include(ExternalProject)
set(tuvelu_i686_port 46443)
set(tuvelu_i686_src ${CMAKE_CURRENT_LIST_DIR})
set(tuvelu_i686_bin ${CMAKE_CURRENT_BINARY_DIR}/wine-i686)

# The release's build settings with the tests' server, beside the release
# build itself, the backend's test program, and the same updater with the
# test-only publisher key (the signed-package tests).
set(tuvelu_i686_build_dir ${CMAKE_BINARY_DIR}/tuvelu-i686-test-build)
ExternalProject_Add(tuvelu_i686_test_build
  SOURCE_DIR ${PROJECT_SOURCE_DIR}
  BINARY_DIR ${tuvelu_i686_build_dir}
  CMAKE_ARGS
    -DCMAKE_TOOLCHAIN_FILE=${PROJECT_SOURCE_DIR}/cmake/mingw-i686.cmake
    -DCMAKE_BUILD_TYPE=Release
    -DTUVELU_WERROR=${TUVELU_WERROR}
    -DTUVELU_UPDATE_SERVER_BASE=https://localhost:${tuvelu_i686_port}
    -DTUVELU_TESTS=ON
    -DTUVELU_TEST_PACKAGE_PUBLIC_KEY=${TUVELU_TEST_PACKAGE_PUBLIC_KEY}
  INSTALL_COMMAND ""
  BUILD_ALWAYS ON)

# The window probe and the stand-in main program, for the 32-bit prefix.
set(tuvelu_i686_cflags -O2 -Wall -Wextra -Werror -municode -static)
add_custom_command(
  OUTPUT ${tuvelu_i686_bin}/winprobe.exe
  COMMAND ${CMAKE_COMMAND} -E make_directory ${tuvelu_i686_bin}
  COMMAND ${TUVELU_I686_GCC} ${tuvelu_i686_cflags} -o ${tuvelu_i686_bin}/winprobe.exe
          ${tuvelu_i686_src}/winprobe.c -lgdi32 -luser32 -lcrypt32
  DEPENDS ${tuvelu_i686_src}/winprobe.c
  COMMENT "Building the i686 window probe")
add_custom_command(
  OUTPUT ${tuvelu_i686_bin}/stand_in_main.exe
  COMMAND ${CMAKE_COMMAND} -E make_directory ${tuvelu_i686_bin}
  COMMAND ${TUVELU_I686_GCC} ${tuvelu_i686_cflags} -mwindows
          -o ${tuvelu_i686_bin}/stand_in_main.exe ${tuvelu_i686_src}/stand_in_main.c
  DEPENDS ${tuvelu_i686_src}/stand_in_main.c
  COMMENT "Building the i686 stand-in main program")
add_custom_target(tuvelu_i686_helpers ALL
  DEPENDS ${tuvelu_i686_bin}/winprobe.exe ${tuvelu_i686_bin}/stand_in_main.exe)

set(tuvelu_i686_run bash ${PROJECT_SOURCE_DIR}/scripts/i686-emulation.sh run --)
set(tuvelu_i686_env
  TUVELU_WINE_ARCH=win32
  TUVELU_WINE_PROBE=${tuvelu_i686_bin}/winprobe.exe
  TUVELU_WINE_STAND_IN=${tuvelu_i686_bin}/stand_in_main.exe
  TUVELU_WINE_PORT=${tuvelu_i686_port}
  PYTHONPATH=${CMAKE_CURRENT_SOURCE_DIR}/e2e:${tuvelu_i686_src}
  PYTHONDONTWRITEBYTECODE=1)

# The first test to run makes the root if the test command has not (some
# minutes), hence the time-outs.
add_test(NAME i686_backend_program
  COMMAND ${tuvelu_i686_run} ${Python3_EXECUTABLE} run_in_wine.py ${tuvelu_i686_bin}/winprobe.exe
          ${tuvelu_i686_build_dir}/platform/win32/tuvelu_win32_tests.exe
  WORKING_DIRECTORY ${tuvelu_i686_src})
add_test(NAME i686_end_to_end
  COMMAND ${tuvelu_i686_run} ${Python3_EXECUTABLE} -m unittest -v test_wine_end_to_end
  WORKING_DIRECTORY ${tuvelu_i686_src})
set_tests_properties(i686_backend_program i686_end_to_end PROPERTIES
  LABELS i686
  RUN_SERIAL TRUE
  RESOURCE_LOCK tuvelu_i686_root
  TIMEOUT 2400)
set_tests_properties(i686_backend_program PROPERTIES ENVIRONMENT "${tuvelu_i686_env}")
set_tests_properties(i686_end_to_end PROPERTIES ENVIRONMENT
  "TUVELU_WINE_UPDATER=${tuvelu_i686_build_dir}/tuvelu.exe;\
TUVELU_WINE_SIGNED_UPDATER=${tuvelu_i686_build_dir}/tuvelu_signed_test.exe;\
TUVELU_TEST_PACKAGE_KEY=${TUVELU_TEST_PACKAGE_KEY};${tuvelu_i686_env}")
