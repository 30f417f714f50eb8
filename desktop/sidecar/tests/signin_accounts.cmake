# Sign-in, persisted sessions, connected accounts, the unified mailbox routes
# and calendar permission: the route group on a loopback frame with loopback
# fakes and a private Dovecot, plus the real service process for restarts.
# Every test process runs inside with-secret-service.sh.

file(GLOB SIGNIN_ACCOUNTS_TESTS CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/signin_accounts/*_test.cpp)
if(SIGNIN_ACCOUNTS_TESTS AND TARGET postwarden_routers)
  postwarden_add_secret_tests(signin_accounts_tests signin_accounts ${SIGNIN_ACCOUNTS_TESTS}
                              ${CMAKE_CURRENT_LIST_DIR}/gmail/fake_gmail.cpp)
  target_include_directories(signin_accounts_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/signin_accounts
                                                           ${CMAKE_CURRENT_LIST_DIR}/gmail)
  target_link_libraries(signin_accounts_tests PRIVATE postwarden_routers postwarden_fakes postwarden_mail_fixtures)
  add_dependencies(signin_accounts_tests postwarden)
endif()
