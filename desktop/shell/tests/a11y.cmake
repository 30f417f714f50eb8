# What a screen reader gets from the real program: Python checkers read the
# window through the accessibility bus, each in a private session. The
# program under test is a test-only build showing the theme gallery of the
# web interface's e2e build.
if(NOT TARGET web_build)
  return()
endif()

set(A11Y_DIR ${CMAKE_CURRENT_LIST_DIR}/a11y)
set(A11Y_WEB_DIR ${CMAKE_CURRENT_BINARY_DIR}/a11y-web)
set(A11Y_TABLE ${CMAKE_CURRENT_BINARY_DIR}/generated/a11y_web_table.cpp)

# The e2e build has no file list to depend on: stage every build; the table
# is rewritten only when its content changed.
add_custom_target(ostrafen_a11y_web
  COMMAND ${CMAKE_COMMAND} -DSRC=${CMAKE_SOURCE_DIR}/desktop/.output/e2e -DDEST=${A11Y_WEB_DIR}
          -DHOOKS=${A11Y_DIR}/page_hooks.js -P ${A11Y_DIR}/stage_gallery.cmake
  COMMAND embed_web_files ${A11Y_WEB_DIR} ${A11Y_TABLE}
  BYPRODUCTS ${A11Y_TABLE}
  DEPENDS embed_web_files ${A11Y_DIR}/page_hooks.js ${A11Y_DIR}/stage_gallery.cmake
  COMMENT "Embedding the theme gallery for the screen-reader checks"
  VERBATIM)
add_dependencies(ostrafen_a11y_web web_build)

add_executable(ostrafen_a11y_host ${CMAKE_CURRENT_SOURCE_DIR}/src/main/main.cpp ${A11Y_TABLE})
target_link_libraries(ostrafen_a11y_host PRIVATE ostrafen_shell_core)
add_dependencies(ostrafen_a11y_host ostrafen_a11y_web)
set_target_properties(ostrafen_a11y_host PROPERTIES
  OUTPUT_NAME Ostrafen
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/a11y-host)

foreach(check controls announcements focus)
  add_test(NAME shell_a11y_${check}
    COMMAND ${OSTRAFEN_TEST_START_ENV} ${A11Y_DIR}/run_check.sh ${A11Y_DIR}/check_${check}.py
      $<TARGET_FILE:ostrafen_a11y_host>)
  # Each runs a display, two buses and the program with its web processes;
  # scripts/run-tests runs them with the desktop walks, after every other test.
  set_tests_properties(shell_a11y_${check} PROPERTIES LABELS a11y-shell TIMEOUT 60 PROCESSORS 2
    FIXTURES_REQUIRED ${OSTRAFEN_TEST_START_HOME_FIXTURE})
endforeach()
