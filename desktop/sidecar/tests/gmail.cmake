# Gmail mailbox: lists, caches, batches, messages, sending, changes,
# calendars and the /api/gmail routes, against a loopback Gmail fake and a
# private keyring (every test process runs inside with-secret-service.sh).

file(GLOB GMAIL_TESTS CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/gmail/*_test.cpp)
if(GMAIL_TESTS)
  postwarden_add_secret_tests(gmail_tests gmail ${GMAIL_TESTS} ${CMAKE_CURRENT_LIST_DIR}/gmail/fake_gmail.cpp)
  target_include_directories(gmail_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/gmail)
  # The fake server base comes from the shared fakes library.
  target_link_libraries(gmail_tests PRIVATE postwarden_fakes)
endif()
