# Menu tests: builder, filter, state reader, setters and real key presses.
# Each test process starts its own Xvfb, so key presses and focus are private.
include(GoogleTest)
pkg_check_modules(MENU_GTK REQUIRED IMPORTED_TARGET gtk+-3.0 gdk-x11-3.0 webkit2gtk-4.1)
find_package(nlohmann_json 3.11 REQUIRED)

set(MENU_SRC_DIR ${CMAKE_CURRENT_LIST_DIR}/../src/main)
if(TARGET ostrafen_shell_core)
  set(MENU_CORE ostrafen_shell_core)
else()
  add_library(ostrafen_menu_core STATIC
    ${MENU_SRC_DIR}/app_menu.cpp ${MENU_SRC_DIR}/menu_state.cpp ${MENU_SRC_DIR}/accelerator.cpp
    ${MENU_SRC_DIR}/unicode_text.cpp)
  target_include_directories(ostrafen_menu_core PUBLIC ${MENU_SRC_DIR})
  target_link_libraries(ostrafen_menu_core PUBLIC PkgConfig::MENU_GTK nlohmann_json::nlohmann_json)
  set(MENU_CORE ostrafen_menu_core)
endif()

file(GLOB MENU_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/menu/*_test.cpp)
add_executable(menu_tests ${MENU_TEST_SOURCES} ${CMAKE_CURRENT_LIST_DIR}/menu/test_main.cpp
  ${OSTRAFEN_TEST_PROGRAM_HOME_SOURCE})
target_include_directories(menu_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/menu)
target_link_libraries(menu_tests PRIVATE ${MENU_CORE} PkgConfig::MENU_GTK GTest::gtest
  Threads::Threads)
ostrafen_tests_from_start_home(menu_tests)
# Listing the tests needs no display: main() answers it before starting Xvfb.
gtest_discover_tests(menu_tests DISCOVERY_TIMEOUT 60
  PROPERTIES LABELS menu TIMEOUT 60 FIXTURES_REQUIRED ${OSTRAFEN_TEST_START_HOME_FIXTURE})

# The real program driven through WebDriver, with the shell's test harness.
# The harness is defined by a group read after this one: decide at the end of
# the directory.
set(MENU_TEST_DIR ${CMAKE_CURRENT_LIST_DIR})
function(menu_add_page_tests)
  if(NOT TARGET ostrafen_shell_test_support)
    return()
  endif()
  add_executable(menu_page_tests ${MENU_TEST_DIR}/menu/page_e2e.cpp
    ${MENU_TEST_DIR}/menu/page_main.cpp ${OSTRAFEN_TEST_PROGRAM_HOME_SOURCE})
  target_include_directories(menu_page_tests PRIVATE ${MENU_TEST_DIR}/menu)
  target_link_libraries(menu_page_tests PRIVATE ostrafen_shell_test_support
    PkgConfig::MENU_GTK GTest::gtest)
  ostrafen_tests_from_start_home(menu_page_tests)
  gtest_discover_tests(menu_page_tests DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS menu TIMEOUT 90 FIXTURES_REQUIRED ${OSTRAFEN_TEST_START_HOME_FIXTURE})
endfunction()
cmake_language(DEFER CALL menu_add_page_tests)
