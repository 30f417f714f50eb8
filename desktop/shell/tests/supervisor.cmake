# Tests of the service supervisor, the start-up wipe, the small commands and
# the shell's plugins (label shell-supervisor). Fixture programs stand in for
# the service; the main paths use the real postwarden.
include(GoogleTest)
pkg_check_modules(SUPERVISOR_TEST_LIBS REQUIRED IMPORTED_TARGET cpp-httplib sqlite3 libsodium)

set(SUPERVISOR_TEST_DIR ${CMAKE_CURRENT_LIST_DIR}/supervisor)
set(SUPERVISOR_FIXTURE_OUT ${CMAKE_CURRENT_BINARY_DIR}/supervisor-fixtures)

# The stand-in service, named like the real one, and the same program under
# another name (a foreign listener).
add_executable(supervisor_fixture_service ${CMAKE_CURRENT_LIST_DIR}/fixtures/fixture_service.cpp)
set_target_properties(supervisor_fixture_service PROPERTIES
  OUTPUT_NAME postwarden RUNTIME_OUTPUT_DIRECTORY ${SUPERVISOR_FIXTURE_OUT}/service)
add_executable(supervisor_fixture_listener ${CMAKE_CURRENT_LIST_DIR}/fixtures/fixture_service.cpp)
set_target_properties(supervisor_fixture_listener PROPERTIES
  OUTPUT_NAME fixture_listener RUNTIME_OUTPUT_DIRECTORY ${SUPERVISOR_FIXTURE_OUT}/other)

add_executable(shell_supervisor_tests
  ${SUPERVISOR_TEST_DIR}/supervisor_test.cpp
  ${SUPERVISOR_TEST_DIR}/wipe_commands_test.cpp
  ${SUPERVISOR_TEST_DIR}/plugins_test.cpp
  ${SUPERVISOR_TEST_DIR}/updater_test.cpp
  ${SUPERVISOR_TEST_DIR}/killed_service_test.cpp
  ${OSTRAFEN_TEST_PROGRAM_HOME_SOURCE})
target_include_directories(shell_supervisor_tests PRIVATE ${SUPERVISOR_TEST_DIR} ${CMAKE_CURRENT_LIST_DIR}/host)
target_compile_definitions(shell_supervisor_tests PRIVATE
  FIXTURE_SERVICE_DIR="${SUPERVISOR_FIXTURE_OUT}/service"
  FIXTURE_LISTENER_BIN="${SUPERVISOR_FIXTURE_OUT}/other/fixture_listener"
  SHELL_TEST_HOST_BIN="$<TARGET_FILE:ostrafen_test_host>")
target_link_libraries(shell_supervisor_tests PRIVATE
  ostrafen_shell_core PkgConfig::SUPERVISOR_TEST_LIBS GTest::gtest_main)
add_dependencies(shell_supervisor_tests supervisor_fixture_service supervisor_fixture_listener ostrafen_test_host)
# A desktop session always has a session bus; the save dialog waits on one.
ostrafen_tests_from_start_home(shell_supervisor_tests ${CMAKE_CURRENT_LIST_DIR}/support/private_session_bus.sh)
gtest_discover_tests(shell_supervisor_tests DISCOVERY_TIMEOUT 60
  PROPERTIES LABELS shell-supervisor FIXTURES_REQUIRED ${OSTRAFEN_TEST_START_HOME_FIXTURE})

# The program with the fixture page and the real service beside it.
if(TARGET postwarden AND DEFINED SHELL_FIXTURE_TABLE)
  set(SUPERVISOR_HOST_DIR ${CMAKE_CURRENT_BINARY_DIR}/supervisor-host)
  add_executable(ostrafen_supervisor_host ${CMAKE_CURRENT_SOURCE_DIR}/src/main/main.cpp ${SHELL_FIXTURE_TABLE})
  target_link_libraries(ostrafen_supervisor_host PRIVATE ostrafen_shell_core)
  set_target_properties(ostrafen_supervisor_host PROPERTIES
    OUTPUT_NAME Ostrafen RUNTIME_OUTPUT_DIRECTORY ${SUPERVISOR_HOST_DIR})
  add_custom_command(TARGET ostrafen_supervisor_host POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E create_symlink $<TARGET_FILE:postwarden> ${SUPERVISOR_HOST_DIR}/postwarden
    VERBATIM)
  add_dependencies(ostrafen_supervisor_host postwarden)

  add_executable(shell_supervisor_window_tests ${SUPERVISOR_TEST_DIR}/window_e2e.cpp
    ${OSTRAFEN_TEST_PROGRAM_HOME_SOURCE})
  target_compile_definitions(shell_supervisor_window_tests PRIVATE
    SUPERVISOR_HOST_BIN="$<TARGET_FILE:ostrafen_supervisor_host>")
  target_link_libraries(shell_supervisor_window_tests PRIVATE
    ostrafen_shell_test_support ostrafen_shell_core PkgConfig::SUPERVISOR_TEST_LIBS GTest::gtest_main)
  add_dependencies(shell_supervisor_window_tests ostrafen_supervisor_host)
  # Port 8009 is fixed: this test runs alone.
  ostrafen_tests_from_start_home(shell_supervisor_window_tests)
  gtest_discover_tests(shell_supervisor_window_tests DISCOVERY_TIMEOUT 60 PROPERTIES
    LABELS shell-supervisor RUN_SERIAL TRUE FIXTURES_REQUIRED ${OSTRAFEN_TEST_START_HOME_FIXTURE})
endif()
