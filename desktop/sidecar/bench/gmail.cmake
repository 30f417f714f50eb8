# Cached Gmail page against /api/health, and the round trips of a cold page,
# with the Gmail fake on loopback.
add_executable(bench_gmail_http ${CMAKE_CURRENT_LIST_DIR}/gmail_http_bench.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../tests/gmail/fake_gmail.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../tests/fakes/fake_server.cpp)
target_include_directories(bench_gmail_http PRIVATE ${CMAKE_CURRENT_LIST_DIR}
  ${CMAKE_CURRENT_LIST_DIR}/../tests ${CMAKE_CURRENT_LIST_DIR}/../tests/gmail)
target_link_libraries(bench_gmail_http PRIVATE postwarden_core)
if(TARGET postwarden_routers)
  target_link_libraries(bench_gmail_http PRIVATE postwarden_routers)
endif()
set_target_properties(bench_gmail_http PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
