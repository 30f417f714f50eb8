# The /api/imap, /api/apple and /api/graph route families, the Graph mailbox
# and iCloud calendars: against a private Dovecot and SMTP sink, a private
# Radicale and a loopback Graph fake, all started by the tests.

file(GLOB PROVIDER_ROUTES_TESTS CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/provider_routes/*_test.cpp)
# postwarden_fakes is defined by a later group file; names resolve at generation.
if(PROVIDER_ROUTES_TESTS AND TARGET postwarden_mail_fixtures)
  add_executable(provider_routes_tests ${PROVIDER_ROUTES_TESTS}
    ${CMAKE_CURRENT_LIST_DIR}/fixtures/radicale_server.cpp)
  target_include_directories(provider_routes_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/provider_routes)
  target_link_libraries(provider_routes_tests PRIVATE postwarden_test_support postwarden_mail_fixtures
    postwarden_fakes GTest::gtest_main)
  # The correspondent store calls text helpers that live with the routers.
  target_link_libraries(provider_routes_tests PRIVATE "$<LINK_GROUP:RESCAN,postwarden_routers,postwarden_core>")
  gtest_discover_tests(provider_routes_tests PROPERTIES LABELS provider_routes TIMEOUT 120 DISCOVERY_TIMEOUT 60)
endif()
