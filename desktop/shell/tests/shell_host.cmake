# Tests of the shell host: unit tests of its pure parts and window tests that
# drive the real program through WebKitWebDriver (under Xvfb from make test).
include(GoogleTest)
pkg_check_modules(SHELL_TEST_CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(SHELL_TEST_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
pkg_check_modules(SHELL_TEST_SQLITE REQUIRED IMPORTED_TARGET sqlite3)

set(SHELL_TEST_DIR ${CMAKE_CURRENT_LIST_DIR})
set(SHELL_FIXTURE_TABLE ${CMAKE_CURRENT_BINARY_DIR}/generated/fixture_web_table.cpp)
ostrafen_embed_web(${SHELL_FIXTURE_TABLE} ${SHELL_FIXTURE_WEB_DIR})

# The program with the fixture page, in a folder of its own (its resource
# folder) so tests never depend on the web interface's build.
add_executable(ostrafen_test_host ${CMAKE_CURRENT_SOURCE_DIR}/src/main/main.cpp ${SHELL_FIXTURE_TABLE})
target_link_libraries(ostrafen_test_host PRIVATE ostrafen_shell_core)
set_target_properties(ostrafen_test_host PROPERTIES
  OUTPUT_NAME Ostrafen
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/test-host)

# WebDriver client and the harness that starts the program; reusable.
add_library(ostrafen_shell_test_support STATIC
  ${SHELL_TEST_DIR}/support/webdriver_client.cpp
  ${SHELL_TEST_DIR}/support/shell_session.cpp)
target_include_directories(ostrafen_shell_test_support PUBLIC ${SHELL_TEST_DIR}/support)
target_compile_definitions(ostrafen_shell_test_support PUBLIC
  OSTRAFEN_TEST_HOST_BIN="$<TARGET_FILE:ostrafen_test_host>")
target_link_libraries(ostrafen_shell_test_support PUBLIC
  PkgConfig::SHELL_TEST_CURL nlohmann_json::nlohmann_json GTest::gtest Threads::Threads)
add_dependencies(ostrafen_shell_test_support ostrafen_test_host)

add_executable(shell_host_unit_tests
  ${SHELL_TEST_DIR}/host/assets_test.cpp
  ${SHELL_TEST_DIR}/host/bridge_test.cpp
  ${SHELL_TEST_DIR}/host/log_files_test.cpp
  ${SHELL_TEST_DIR}/host/paths_test.cpp
  ${SHELL_TEST_DIR}/host/startup_test.cpp
  ${SHELL_FIXTURE_TABLE}
  ${OSTRAFEN_TEST_PROGRAM_HOME_SOURCE})
target_compile_definitions(shell_host_unit_tests PRIVATE
  SHELL_FIXTURE_WEB_DIR="${SHELL_FIXTURE_WEB_DIR}")
target_link_libraries(shell_host_unit_tests PRIVATE ostrafen_shell_core PkgConfig::SHELL_TEST_SQLITE GTest::gtest_main)
ostrafen_tests_from_start_home(shell_host_unit_tests)
gtest_discover_tests(shell_host_unit_tests DISCOVERY_TIMEOUT 60
  PROPERTIES LABELS shell-host-unit FIXTURES_REQUIRED ${OSTRAFEN_TEST_START_HOME_FIXTURE})

add_executable(shell_host_window_tests
  ${SHELL_TEST_DIR}/host/window_test.cpp
  ${SHELL_TEST_DIR}/host/notifications_test.cpp
  ${OSTRAFEN_TEST_PROGRAM_HOME_SOURCE})
target_link_libraries(shell_host_window_tests PRIVATE
  ostrafen_shell_test_support PkgConfig::SHELL_TEST_HTTPLIB PkgConfig::GTK3 GTest::gtest_main)
ostrafen_tests_from_start_home(shell_host_window_tests)
gtest_discover_tests(shell_host_window_tests DISCOVERY_TIMEOUT 60
  PROPERTIES LABELS shell-host FIXTURES_REQUIRED ${OSTRAFEN_TEST_START_HOME_FIXTURE})
