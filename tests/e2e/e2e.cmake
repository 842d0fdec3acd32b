# The POSIX backend's own tests and the end-to-end tests of the real binary.
# Included by tests/CMakeLists.txt.

set(TUVELU_POSIX_DIR ${PROJECT_SOURCE_DIR}/platform/posix)
set(TUVELU_E2E_DIR ${CMAKE_CURRENT_LIST_DIR})

add_executable(tuvelu_posix_tests
  ${TUVELU_POSIX_DIR}/tests/posix_files_test.cpp
  ${TUVELU_POSIX_DIR}/tests/posix_processes_test.cpp
  ${TUVELU_POSIX_DIR}/tests/posix_system_test.cpp
  ${TUVELU_POSIX_DIR}/tests/posix_terminal_test.cpp
)
target_link_libraries(tuvelu_posix_tests PRIVATE tuvelu_posix GTest::gtest GTest::gtest_main)
# The stop test signals every process of the user named like the main program.
gtest_discover_tests(tuvelu_posix_tests DISCOVERY_TIMEOUT 60
  PROPERTIES RESOURCE_LOCK tuvel_exe_processes)

# ------------------------------------------------------------ end to end
#
# A copy of the updater whose update server is the test servers' port on
# loopback (47443; the demo keeps 48443, the Wine tests 46443), and a probe
# that sends single requests through the backend's HTTP client.

set(TUVELU_E2E_PORT 47443 CACHE STRING
    "Loopback port of the end-to-end tests' servers (another keeps builds that share a machine apart)")
# The generated server header of a test updater: its pieces in flight and,
# with ON after them, the differential download (else the default build's
# requests, whatever the main build sets).
function(tuvelu_e2e_server_header directory parallel_pieces)
  set(TUVELU_UPDATE_SERVER_BASE "https://localhost:${TUVELU_E2E_PORT}")
  set(TUVELU_PARALLEL_PIECES ${parallel_pieces})
  set(TUVELU_DIFFERENTIAL OFF)
  if(ARGC GREATER 2)
    set(TUVELU_DIFFERENTIAL ${ARGV2})
  endif()
  configure_file(${PROJECT_SOURCE_DIR}/programs/server_base.h.in ${directory}/generated/server_base.h @ONLY)
endfunction()
# A test updater whose generated headers come from the given folders, first
# found first (the package key's folder, then the server header's).
function(tuvelu_e2e_updater name)
  add_executable(${name} ${PROJECT_SOURCE_DIR}/programs/posix/updater_main.cpp)
  target_include_directories(${name} BEFORE PRIVATE ${ARGN})
  target_link_libraries(${name} PRIVATE tuvelu_posix)
endfunction()

set(TUVELU_E2E_BINARY_DIR ${CMAKE_CURRENT_BINARY_DIR})
tuvelu_e2e_server_header(${TUVELU_E2E_BINARY_DIR}/e2e 1)
# Without a publisher's key, whatever the main build names.
tuvelu_package_key_header("" ${TUVELU_E2E_BINARY_DIR}/e2e)
tuvelu_e2e_updater(tuvelu_e2e ${TUVELU_E2E_BINARY_DIR}/e2e)

# The same updater with the test-only publisher key built in.
tuvelu_package_key_header("${TUVELU_TEST_PACKAGE_PUBLIC_KEY}" ${TUVELU_E2E_BINARY_DIR}/e2e-signed)
tuvelu_e2e_updater(tuvelu_e2e_signed ${TUVELU_E2E_BINARY_DIR}/e2e-signed ${TUVELU_E2E_BINARY_DIR}/e2e)

# The same updater fetching four pieces at once.
tuvelu_e2e_server_header(${TUVELU_E2E_BINARY_DIR}/e2e-parallel 4)
tuvelu_e2e_updater(tuvelu_e2e_parallel ${TUVELU_E2E_BINARY_DIR}/e2e-parallel ${TUVELU_E2E_BINARY_DIR}/e2e)

# The differential download: one piece in flight, four, and with the
# test-only publisher key.
tuvelu_e2e_server_header(${TUVELU_E2E_BINARY_DIR}/e2e-differential 1 ON)
tuvelu_e2e_updater(tuvelu_e2e_differential
  ${TUVELU_E2E_BINARY_DIR}/e2e-differential ${TUVELU_E2E_BINARY_DIR}/e2e)
tuvelu_e2e_server_header(${TUVELU_E2E_BINARY_DIR}/e2e-differential-parallel 4 ON)
tuvelu_e2e_updater(tuvelu_e2e_differential_parallel
  ${TUVELU_E2E_BINARY_DIR}/e2e-differential-parallel ${TUVELU_E2E_BINARY_DIR}/e2e)
tuvelu_e2e_updater(tuvelu_e2e_differential_signed ${TUVELU_E2E_BINARY_DIR}/e2e-signed
  ${TUVELU_E2E_BINARY_DIR}/e2e-differential ${TUVELU_E2E_BINARY_DIR}/e2e)

add_executable(tuvelu_http_probe ${TUVELU_E2E_DIR}/http_probe.cpp)
target_link_libraries(tuvelu_http_probe PRIVATE tuvelu_posix)

find_package(Python3 COMPONENTS Interpreter)
if(NOT Python3_EXECUTABLE)
  message(STATUS "End-to-end tests not registered: python3 not found")
  return()
endif()

# One ctest entry per test class. They share the port and the system trust
# store, and the updater's stop signals every process named tuvel.exe, so
# they never run beside each other or beside other tests that run tuvel.exe.
set(tuvelu_e2e_tests
  test_http_client.HttpClientAgainstNginx:120
  test_http_client.HttpClientAgainstFaultServer:180
  test_updater.NoUpdate:120
  test_updater.Update:180
  test_updater.KilledAtEveryStep:600
  test_updater.FlushOrder:120
  test_updater.MissingMainProgram:180
  test_updater.UnreachableServer:300
  test_updater.DownloadFaults:300
  test_updater.BoundedDownload:300
  test_updater.SecondInstance:180
  test_updater.NamesAsWindowsMeetsThem:120
  test_updater.DecimalComma:120
  test_updater.SignedPackages:300
  test_updater.ParallelPieces:400
  test_updater.Rollback:180
  test_differential.Differential:120
  test_differential.DifferentialFallbacks:120
  test_differential.DifferentialResumed:180
  test_differential.DifferentialParallel:120
  test_differential.DifferentialSigned:180
  test_release_tool.GoodRelease:180
  test_release_tool.BrokenReleases:300
  test_release_tool.SignedRelease:180
  test_release_tool.PrivateAuthority:240
  test_webservers.StaticServers:120
  test_webservers.NginxAsPublishersSetItUp:120
  test_release_tool.ParallelCheck:240
  test_release_tool.DifferentialTerms:240
  test_agreement.Agreement:900
)
foreach(entry IN LISTS tuvelu_e2e_tests)
  string(REPLACE ":" ";" parts ${entry})
  list(GET parts 0 test_class)
  list(GET parts 1 test_timeout)
  add_test(NAME e2e.${test_class}
    COMMAND ${Python3_EXECUTABLE} -m unittest -v ${test_class}
    WORKING_DIRECTORY ${TUVELU_E2E_DIR})
  set_tests_properties(e2e.${test_class} PROPERTIES
    LABELS e2e
    TIMEOUT ${test_timeout}
    RESOURCE_LOCK "tuvelu_e2e_port;tuvel_exe_processes"
    ENVIRONMENT "TUVELU_E2E_UPDATER=$<TARGET_FILE:tuvelu_e2e>;TUVELU_E2E_PARALLEL_UPDATER=$<TARGET_FILE:tuvelu_e2e_parallel>;TUVELU_E2E_SIGNED_UPDATER=$<TARGET_FILE:tuvelu_e2e_signed>;TUVELU_E2E_DIFFERENTIAL_UPDATER=$<TARGET_FILE:tuvelu_e2e_differential>;TUVELU_E2E_DIFFERENTIAL_PARALLEL_UPDATER=$<TARGET_FILE:tuvelu_e2e_differential_parallel>;TUVELU_E2E_DIFFERENTIAL_SIGNED_UPDATER=$<TARGET_FILE:tuvelu_e2e_differential_signed>;TUVELU_TEST_PACKAGE_KEY=${TUVELU_TEST_PACKAGE_KEY};TUVELU_TEST_PACKAGE_PUBLIC_KEY=${TUVELU_TEST_PACKAGE_PUBLIC_KEY};TUVELU_RELEASE_TOOL=$<TARGET_FILE:tuvelu-release>;TUVELU_HTTP_PROBE=$<TARGET_FILE:tuvelu_http_probe>;TUVELU_E2E_PORT=${TUVELU_E2E_PORT};PYTHONDONTWRITEBYTECODE=1")
endforeach()
