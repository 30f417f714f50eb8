# Mail servers for tests: a private Dovecot and an SMTP sink on 127.0.0.1.
# A library of its own so other test programs and the benchmarks start the
# same servers.
add_library(postwarden_mail_fixtures STATIC ${CMAKE_CURRENT_LIST_DIR}/fixtures/mail_servers.cpp)
target_include_directories(postwarden_mail_fixtures PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_compile_definitions(postwarden_mail_fixtures PUBLIC
  POSTWARDEN_FIXTURES_DIR="${CMAKE_CURRENT_LIST_DIR}/fixtures")
target_link_libraries(postwarden_mail_fixtures PUBLIC nlohmann_json::nlohmann_json Threads::Threads)

# The IMAP and SMTP client against those servers. Files named *_secrets_test.cpp
# use the system credential store and run with a private Secret Service.
file(GLOB IMAP_TESTS CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/imap/*_test.cpp)
set(IMAP_SECRET_TESTS ${IMAP_TESTS})
list(FILTER IMAP_SECRET_TESTS INCLUDE REGEX "_secrets_test\\.cpp$")
if(IMAP_SECRET_TESTS)
  list(REMOVE_ITEM IMAP_TESTS ${IMAP_SECRET_TESTS})
  add_executable(imap_secret_tests ${IMAP_SECRET_TESTS})
  target_include_directories(imap_secret_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/imap)
  target_link_libraries(imap_secret_tests PRIVATE postwarden_mail_fixtures postwarden_core GTest::gtest GTest::gtest_main)
  set_target_properties(imap_secret_tests PROPERTIES CROSSCOMPILING_EMULATOR ${POSTWARDEN_WITH_SECRET_SERVICE})
  gtest_discover_tests(imap_secret_tests PROPERTIES LABELS imap DISCOVERY_TIMEOUT 60)
endif()
if(IMAP_TESTS)
  add_executable(imap_tests ${IMAP_TESTS})
  target_include_directories(imap_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/imap)
  target_link_libraries(imap_tests PRIVATE postwarden_mail_fixtures postwarden_core GTest::gtest GTest::gtest_main)
  gtest_discover_tests(imap_tests PROPERTIES LABELS imap DISCOVERY_TIMEOUT 60)
endif()
