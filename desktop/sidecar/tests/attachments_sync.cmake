# Attachments and their descriptions, the operational metrics push,
# client-sync forwarding and the feature flags: the service's frame on
# 127.0.0.1:0 against loopback fakes of the remote services, a private
# Dovecot and a private keyring (every test process runs inside
# with-secret-service.sh).

file(GLOB ATTACHMENTS_SYNC_TESTS CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/attachments_sync/*_test.cpp)
if(ATTACHMENTS_SYNC_TESTS)
  add_executable(attachments_sync_tests ${ATTACHMENTS_SYNC_TESTS} ${CMAKE_CURRENT_LIST_DIR}/gmail/fake_gmail.cpp)
  target_include_directories(attachments_sync_tests PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/attachments_sync ${CMAKE_CURRENT_LIST_DIR}/gmail)
  # The mail fixtures first: their free_loopback_port() is also in the
  # support library's service harness, which these tests do not use.
  target_link_libraries(attachments_sync_tests PRIVATE
    postwarden_mail_fixtures postwarden_fakes postwarden_test_support GTest::gtest_main)
  set_target_properties(attachments_sync_tests PROPERTIES CROSSCOMPILING_EMULATOR ${POSTWARDEN_WITH_SECRET_SERVICE})
  gtest_add_tests(TARGET attachments_sync_tests SOURCES ${ATTACHMENTS_SYNC_TESTS} TEST_LIST ATTACHMENTS_SYNC_TEST_NAMES)
  set_tests_properties(${ATTACHMENTS_SYNC_TEST_NAMES} PROPERTIES
    LABELS "attachments_sync;attachments_telemetry" TIMEOUT 120)
endif()
