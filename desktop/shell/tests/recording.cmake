# Support recording and window screenshots: records and status lines, the
# recorder's readers and exit watcher with a stub recorder, the slot, the exit
# hook, screenshots of a real window, and the real recorder end to end.
# Each test process starts an X server of its own (Xvfb).
include(GoogleTest)

set(RECORDING_TEST_DIR ${CMAKE_CURRENT_LIST_DIR}/recording)

add_executable(recording_stub_recorder ${RECORDING_TEST_DIR}/stub_recorder.cpp)
set_target_properties(recording_stub_recorder PROPERTIES
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/recording-stub)

function(recording_add_tests)
  # The recorder's directory is read after this one: its targets are
  # known by name only.
  set(with_recorder FALSE)
  if(EXISTS ${CMAKE_SOURCE_DIR}/recorder/CMakeLists.txt AND
     EXISTS ${CMAKE_SOURCE_DIR}/recorder/tests/CMakeLists.txt)
    set(with_recorder TRUE)
  endif()
  file(GLOB sources CONFIGURE_DEPENDS ${RECORDING_TEST_DIR}/*_test.cpp)
  if(NOT with_recorder)
    list(FILTER sources EXCLUDE REGEX "recorder_e2e_test\\.cpp$")
  endif()
  add_executable(shell_recording_tests ${sources} ${RECORDING_TEST_DIR}/test_main.cpp
    ${OSTRAFEN_TEST_PROGRAM_HOME_SOURCE})
  # The private X server of the menu's tests serves these too.
  target_include_directories(shell_recording_tests PRIVATE ${RECORDING_TEST_DIR}
    ${RECORDING_TEST_DIR}/../menu)
  target_compile_definitions(shell_recording_tests PRIVATE
    STUB_RECORDER_BIN="$<TARGET_FILE:recording_stub_recorder>")
  target_link_libraries(shell_recording_tests PRIVATE ostrafen_shell_core GTest::gtest Threads::Threads)
  add_dependencies(shell_recording_tests recording_stub_recorder)
  if(with_recorder)
    # The recorder's fixture window and process helpers.
    target_sources(shell_recording_tests PRIVATE ${CMAKE_SOURCE_DIR}/recorder/tests/support/process.cpp)
    target_include_directories(shell_recording_tests PRIVATE ${CMAKE_SOURCE_DIR}/recorder/tests)
    target_compile_definitions(shell_recording_tests PRIVATE
      RECORDER_BIN="$<TARGET_FILE:ostrafen_screen_recorder>"
      RECORDER_TEST_WINDOW_BIN="$<TARGET_FILE:recorder_test_window>")
    add_dependencies(shell_recording_tests ostrafen_screen_recorder recorder_test_window)
  endif()
  ostrafen_tests_from_start_home(shell_recording_tests)
  gtest_discover_tests(shell_recording_tests DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS recorder TIMEOUT 120 FIXTURES_REQUIRED ${OSTRAFEN_TEST_START_HOME_FIXTURE})

  # The real program with the recorder beside it, driven through its page.
  if(with_recorder AND TARGET ostrafen_shell_test_support)
    set(host_dir ${CMAKE_CURRENT_BINARY_DIR}/recording-host)
    add_executable(ostrafen_recording_host ${CMAKE_CURRENT_SOURCE_DIR}/src/main/main.cpp
      ${SHELL_FIXTURE_TABLE})
    target_link_libraries(ostrafen_recording_host PRIVATE ostrafen_shell_core)
    set_target_properties(ostrafen_recording_host PROPERTIES
      OUTPUT_NAME Ostrafen RUNTIME_OUTPUT_DIRECTORY ${host_dir})
    add_custom_command(TARGET ostrafen_recording_host POST_BUILD
      COMMAND ${CMAKE_COMMAND} -E create_symlink $<TARGET_FILE:ostrafen_screen_recorder>
        ${host_dir}/ostrafen_screen_recorder
      VERBATIM)
    add_dependencies(ostrafen_recording_host ostrafen_screen_recorder)
    add_executable(shell_recording_page_tests ${RECORDING_TEST_DIR}/page_e2e.cpp
      ${RECORDING_TEST_DIR}/page_main.cpp ${OSTRAFEN_TEST_PROGRAM_HOME_SOURCE})
    target_include_directories(shell_recording_page_tests PRIVATE ${RECORDING_TEST_DIR}/../menu)
    target_compile_definitions(shell_recording_page_tests PRIVATE
      RECORDING_HOST_BIN="${host_dir}/Ostrafen")
    target_link_libraries(shell_recording_page_tests PRIVATE ostrafen_shell_test_support
      PkgConfig::GTK3 GTest::gtest)
    add_dependencies(shell_recording_page_tests ostrafen_recording_host)
    ostrafen_tests_from_start_home(shell_recording_page_tests)
    gtest_discover_tests(shell_recording_page_tests DISCOVERY_TIMEOUT 60
      PROPERTIES LABELS recorder TIMEOUT 180 FIXTURES_REQUIRED ${OSTRAFEN_TEST_START_HOME_FIXTURE})
  endif()
endfunction()
cmake_language(DEFER CALL recording_add_tests)
