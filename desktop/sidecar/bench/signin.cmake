# The sign-in route group: a cached IMAP page against the health route, and
# the account list with twenty warm persisted sessions.
if(TARGET postwarden_mail_fixtures AND TARGET postwarden_routers)
  add_executable(bench_signin_accounts ${CMAKE_CURRENT_LIST_DIR}/signin_accounts.cpp)
  target_include_directories(bench_signin_accounts PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../tests)
  target_link_libraries(bench_signin_accounts PRIVATE postwarden_routers postwarden_mail_fixtures postwarden_core)
  set_target_properties(bench_signin_accounts PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
endif()
