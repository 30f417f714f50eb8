# Walks of the main tasks in the program users run (label desktop-walk): the
# product build with its embedded page, the packaged service beside it, the
# mail fixture servers behind it. Each test runs in a world of its own
# (walk_session.sh: network, buses, keyring, X server), so they run side by
# side. Screenshots of every step land in <build>/desktop-walk/<test>.
include(GoogleTest)
set(WALK_DIR ${CMAKE_CURRENT_LIST_DIR}/walk)
function(walk_add_tests)
  if(NOT TARGET ostrafen_shell_test_support OR NOT TARGET mail_fixture_host OR NOT TARGET postwarden_packaged
     OR NOT TARGET ostrafen_embed_web_interface)
    return()
  endif()
  pkg_check_modules(WALK_GTK REQUIRED IMPORTED_TARGET gtk+-3.0)
  # The product build names no Ostrafen account service. The walks of the
  # product-account paths run the program with the e2e build of the same page,
  # which names one (account.e2e.invalid, walk_session.sh's stand-in).
  set(walk_table ${CMAKE_CURRENT_BINARY_DIR}/generated/walk_web_table.cpp)
  add_custom_target(ostrafen_walk_embed_web
    COMMAND embed_web_files ${CMAKE_SOURCE_DIR}/desktop/.output/e2e ${walk_table}
    BYPRODUCTS ${walk_table}
    DEPENDS embed_web_files
    COMMENT "Embedding the e2e build of the web interface"
    VERBATIM)
  add_dependencies(ostrafen_walk_embed_web web_build)
  add_executable(ostrafen_walk_program ${WALK_DIR}/../../src/main/main.cpp ${walk_table})
  target_link_libraries(ostrafen_walk_program PRIVATE ostrafen_shell_core)
  add_dependencies(ostrafen_walk_program ostrafen_walk_embed_web)

  add_library(ostrafen_walk_support STATIC ${WALK_DIR}/walk_support.cpp)
  target_include_directories(ostrafen_walk_support PUBLIC ${WALK_DIR})
  target_link_libraries(ostrafen_walk_support PUBLIC ostrafen_shell_test_support PkgConfig::WALK_GTK)
  target_compile_definitions(ostrafen_walk_support PUBLIC
    WALK_PROGRAM="$<TARGET_FILE:Ostrafen>"
    WALK_PROGRAM_WITH_ACCOUNT_SERVICE="$<TARGET_FILE:ostrafen_walk_program>"
    WALK_SERVICE="$<TARGET_FILE:postwarden_packaged>"
    WALK_MAIL_FIXTURE_HOST="$<TARGET_FILE:mail_fixture_host>"
    WALK_SCREEN_READER="${WALK_DIR}/screen_reader.py"
    WALK_ACCOUNT_SERVICE="${WALK_DIR}/account_service.py"
    WALK_RESOLVER="${WALK_DIR}/resolver.py"
    WALK_AXE_SCRIPT="${CMAKE_SOURCE_DIR}/desktop/node_modules/axe-core/axe.min.js"
    WALK_ARTEFACTS_DIR="${CMAKE_BINARY_DIR}/desktop-walk")
  add_dependencies(ostrafen_walk_support Ostrafen ostrafen_walk_program postwarden_packaged mail_fixture_host)

  add_executable(desktop_walk_tests ${WALK_DIR}/walk_test.cpp ${OSTRAFEN_TEST_PROGRAM_HOME_SOURCE})
  target_link_libraries(desktop_walk_tests PRIVATE ostrafen_walk_support GTest::gtest_main)
  # Each step names only what it checks in designated initializers; GCC
  # before 14 warns about every field left to its default there.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 14)
    target_compile_options(desktop_walk_tests PRIVATE -Wno-missing-field-initializers)
    target_compile_options(ostrafen_walk_support PRIVATE -Wno-missing-field-initializers)
  endif()
  ostrafen_tests_from_start_home(desktop_walk_tests ${WALK_DIR}/walk_session.sh)
  # Each runs a display, two buses, the program with its web processes, the
  # service and the mail servers, in a world of its own. They count four
  # cores each: on a loaded machine the screen reader reads a live region
  # later than the page replaces a text written right after another (seen
  # with four walks on eight cores). scripts/run-tests runs them after every
  # other test, beside each other only.
  gtest_discover_tests(desktop_walk_tests DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS desktop-walk TIMEOUT 420 PROCESSORS 4
      FIXTURES_REQUIRED ${OSTRAFEN_TEST_START_HOME_FIXTURE})
endfunction()
cmake_language(DEFER CALL walk_add_tests)
