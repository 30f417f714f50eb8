# Walk of a large message without calendar parts, against its parse.
add_executable(bench_calendar_invites_walk ${CMAKE_CURRENT_LIST_DIR}/calendar_invites_walk.cpp)
target_link_libraries(bench_calendar_invites_walk PRIVATE postwarden_core)
set_target_properties(bench_calendar_invites_walk PROPERTIES
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
