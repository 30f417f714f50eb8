# The home every test of the shell and the recorder starts with: an empty
# folder of the build, and no XDG folders. Test programs move to a private
# home of their own (program_home.cpp) before anything reads it; the last
# test of a run finds the start folder still empty, or names what a test left
# there, so no test writes into a developer's real home.
set(OSTRAFEN_TEST_START_HOME ${CMAKE_BINARY_DIR}/test-start-home)
set(OSTRAFEN_TEST_START_ENV env
  -u XDG_DATA_HOME -u XDG_CONFIG_HOME -u XDG_CACHE_HOME -u XDG_STATE_HOME
  HOME=${OSTRAFEN_TEST_START_HOME}
  # GStreamer's plugin list: one file of the build for every test process,
  # not a cache in a home.
  GST_REGISTRY_1_0=${CMAKE_BINARY_DIR}/test-gstreamer-registry.bin)
set(OSTRAFEN_TEST_PROGRAM_HOME_SOURCE ${CMAKE_CURRENT_LIST_DIR}/program_home.cpp)
set(OSTRAFEN_TEST_START_HOME_FIXTURE test_start_home)

# Runs the tests of `target` (and their discovery) from the start home;
# further arguments wrap the program more (for example a private bus).
function(ostrafen_tests_from_start_home target)
  set_property(TARGET ${target} PROPERTY CROSSCOMPILING_EMULATOR ${OSTRAFEN_TEST_START_ENV} ${ARGN})
endfunction()

set(check ${CMAKE_CURRENT_LIST_DIR}/start_home_check.cmake)
add_test(NAME test_start_home_prepare
  COMMAND ${CMAKE_COMMAND} -DHOME_DIR=${OSTRAFEN_TEST_START_HOME} -DMODE=prepare -P ${check})
set_tests_properties(test_start_home_prepare PROPERTIES
  FIXTURES_SETUP ${OSTRAFEN_TEST_START_HOME_FIXTURE} LABELS test-home)
add_test(NAME test_start_home_untouched
  COMMAND ${CMAKE_COMMAND} -DHOME_DIR=${OSTRAFEN_TEST_START_HOME} -DMODE=check -P ${check})
set_tests_properties(test_start_home_untouched PROPERTIES
  FIXTURES_CLEANUP ${OSTRAFEN_TEST_START_HOME_FIXTURE} LABELS test-home)
