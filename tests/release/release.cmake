# The release tool's rules (what its check vouches for, its retries, its
# usage), against the in-memory platform; run with the unit tests.
add_executable(tuvelu_release_tests
  ${PROJECT_SOURCE_DIR}/tests/fake/fake_platform.cpp
  ${CMAKE_CURRENT_LIST_DIR}/release_check_test.cpp
)
target_link_libraries(tuvelu_release_tests PRIVATE tuvelu_release_tool tuvelu_core tuvelu_posix
                      GTest::gtest GTest::gmock GTest::gtest_main)
target_include_directories(tuvelu_release_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests)
gtest_discover_tests(tuvelu_release_tests DISCOVERY_TIMEOUT 60)

# The release tool's pack, through the built executable: refusals, output,
# reproducibility, and its packages read by independent ZIP tools. Needs no
# server; its check is tested end to end in tests/e2e/test_release_tool.py.
# Included by tests/CMakeLists.txt.

find_package(Python3 COMPONENTS Interpreter)
if(NOT Python3_EXECUTABLE)
  message(STATUS "Release tool tests not registered: python3 not found")
  return()
endif()

add_test(NAME release_pack
  COMMAND ${Python3_EXECUTABLE} -m unittest -v test_pack
  WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR})
set_tests_properties(release_pack PROPERTIES
  LABELS release
  TIMEOUT 300
  ENVIRONMENT "TUVELU_RELEASE_TOOL=$<TARGET_FILE:tuvelu-release>;PYTHONDONTWRITEBYTECODE=1")
