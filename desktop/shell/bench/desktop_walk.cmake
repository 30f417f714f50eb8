# bench_desktop_walk: restart of the signed-in desktop program against the
# bare shell's start, in a world of its own (the walks' session wrapper).
function(desktop_walk_add_bench)
  if(NOT TARGET ostrafen_walk_support)
    return()
  endif()
  add_executable(desktop_walk_bench ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/desktop_walk_bench.cpp
    ${OSTRAFEN_TEST_PROGRAM_HOME_SOURCE})
  target_link_libraries(desktop_walk_bench PRIVATE ostrafen_walk_support GTest::gtest_main)
  add_dependencies(desktop_walk_bench ostrafen_test_host)
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/bin/bench_desktop_walk
    CONTENT "#!/bin/sh\nexec '${WALK_DIR}/walk_session.sh' '$<TARGET_FILE:desktop_walk_bench>' --gtest_brief=1 \"$@\"\n"
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endfunction()
cmake_language(DEFER CALL desktop_walk_add_bench)
