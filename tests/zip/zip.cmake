# ZIP reader tests: archives made at test time by independent tools, and
# hand-made damaged ones. Included from tests/CMakeLists.txt.

find_package(Python3 REQUIRED COMPONENTS Interpreter)

set(TUVELU_ZIP_ARCHIVES ${CMAKE_CURRENT_BINARY_DIR}/zip_archives)

add_executable(tuvelu_zip_tests
  ${CMAKE_CURRENT_LIST_DIR}/zip_reader_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/zip_writer_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/zip_builder.cpp
)
target_link_libraries(tuvelu_zip_tests PRIVATE tuvelu_core tuvelu_posix GTest::gtest GTest::gtest_main)
cmake_path(GET CMAKE_CURRENT_LIST_DIR PARENT_PATH tuvelu_zip_include_dir)
target_include_directories(tuvelu_zip_tests PRIVATE ${tuvelu_zip_include_dir})
target_compile_definitions(tuvelu_zip_tests PRIVATE
  TUVELU_ZIP_ARCHIVES="${TUVELU_ZIP_ARCHIVES}")

# Python's zipfile, Info-ZIP zip, bsdtar and 7z write the archives afresh on
# every test run.
add_test(NAME zip_make_archives
  COMMAND Python3::Interpreter ${CMAKE_CURRENT_LIST_DIR}/make_archives.py ${TUVELU_ZIP_ARCHIVES})
set_tests_properties(zip_make_archives PROPERTIES FIXTURES_SETUP zip_archives)
gtest_discover_tests(tuvelu_zip_tests DISCOVERY_TIMEOUT 60
  PROPERTIES FIXTURES_REQUIRED zip_archives)

# The reader's libFuzzer target: tests/zip/run_fuzzer.sh configures a clang
# build with this option and runs it.
option(TUVELU_FUZZ "Build the ZIP reader's libFuzzer target (needs clang)" OFF)
if(TUVELU_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "TUVELU_FUZZ needs clang (CC=clang CXX=clang++)")
  endif()
  # The reader's source is compiled here with the fuzzer's instrumentation.
  cmake_path(GET CMAKE_CURRENT_LIST_DIR PARENT_PATH tuvelu_tests_dir)
  cmake_path(GET tuvelu_tests_dir PARENT_PATH tuvelu_root_dir)
  add_executable(tuvelu_zip_fuzzer
    ${CMAKE_CURRENT_LIST_DIR}/zip_fuzzer.cpp
    ${tuvelu_root_dir}/package/zip_reader.cpp
    ${tuvelu_root_dir}/platform/code_page_437.cpp
  )
  target_include_directories(tuvelu_zip_fuzzer PRIVATE ${tuvelu_root_dir} ${tuvelu_tests_dir})
  set(tuvelu_fuzz_flags -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all)
  target_compile_options(tuvelu_zip_fuzzer PRIVATE ${tuvelu_fuzz_flags})
  target_link_options(tuvelu_zip_fuzzer PRIVATE ${tuvelu_fuzz_flags})
  target_link_libraries(tuvelu_zip_fuzzer PRIVATE ZLIB::ZLIB)
  set_target_properties(tuvelu_zip_fuzzer PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
endif()
