# First-paint benchmark of the shell host: build/bin/bench_shell_first_paint
# runs the script against the program built with the fixture page.
file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/bin/bench_shell_first_paint
  CONTENT "#!/bin/sh\nexec '${CMAKE_CURRENT_LIST_DIR}/shell_first_paint.sh' '$<TARGET_FILE:ostrafen_test_host>' \"$@\"\n"
  FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
