# The POSIX backend's own tests and the end-to-end tests of the real binary.
# Included by tests/CMakeLists.txt.

set(TUVELU_POSIX_DIR ${PROJECT_SOURCE_DIR}/platform/posix)

add_executable(tuvelu_posix_tests
  ${TUVELU_POSIX_DIR}/tests/posix_files_test.cpp
  ${TUVELU_POSIX_DIR}/tests/posix_processes_test.cpp
  ${TUVELU_POSIX_DIR}/tests/posix_system_test.cpp
  ${TUVELU_POSIX_DIR}/tests/posix_terminal_test.cpp
)
target_link_libraries(tuvelu_posix_tests PRIVATE tuvelu_posix GTest::gtest GTest::gtest_main)
gtest_discover_tests(tuvelu_posix_tests DISCOVERY_TIMEOUT 60)
