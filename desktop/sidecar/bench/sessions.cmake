# Resolving a request's session: token check, in-memory lookup, activation.
add_executable(bench_session_resolve ${CMAKE_CURRENT_LIST_DIR}/session_resolve_bench.cpp)
target_link_libraries(bench_session_resolve PRIVATE postwarden_core)
if(TARGET postwarden_routers)
  target_link_libraries(bench_session_resolve PRIVATE postwarden_routers)
endif()
set_target_properties(bench_session_resolve PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
