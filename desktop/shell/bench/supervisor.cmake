# Start-up with the real service: build/bin/bench_shell_startup runs the
# script against the program with the fixture page and postwarden beside it.
if(TARGET ostrafen_supervisor_host)
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/bin/bench_shell_startup
    CONTENT "#!/bin/sh\nexec '${CMAKE_CURRENT_LIST_DIR}/shell_startup.sh' --bin '$<TARGET_FILE:ostrafen_supervisor_host>' \"$@\"\n"
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endif()
