# Fuzz targets of the shell's readers of outside input, and their replays.
include(${CMAKE_CURRENT_LIST_DIR}/../../sidecar/fuzz/fuzz_target.cmake)

set(shell_fuzz_table ${CMAKE_CURRENT_BINARY_DIR}/generated/fuzz_web_table.cpp)
ostrafen_embed_web(${shell_fuzz_table} ${SHELL_FIXTURE_WEB_DIR})

ostrafen_fuzz_target(bridge_args SOURCES ${CMAKE_CURRENT_LIST_DIR}/bridge_args_fuzz.cpp ${shell_fuzz_table}
                     LIBS ostrafen_shell_core DICT json.dict)
ostrafen_fuzz_target(asset_path SOURCES ${CMAKE_CURRENT_LIST_DIR}/asset_path_fuzz.cpp ${shell_fuzz_table}
                     LIBS ostrafen_shell_core)
ostrafen_fuzz_target(status_line SOURCES ${CMAKE_CURRENT_LIST_DIR}/status_line_fuzz.cpp ${shell_fuzz_table}
                     LIBS ostrafen_shell_core DICT json.dict)
