# Fuzz target of the recorder's argument checks, and its replay.
include(${CMAKE_CURRENT_LIST_DIR}/../../desktop/sidecar/fuzz/fuzz_target.cmake)

ostrafen_fuzz_target(recorder_args SOURCES ${CMAKE_CURRENT_LIST_DIR}/recorder_args_fuzz.cpp LIBS recorder_core)
