# The mail servers of the web interface's tests in one program: Dovecot,
# the SMTP sink, the administration fake and the settings database fake,
# started by desktop/tests/support/mailFixtures.ts.
add_executable(mail_fixture_host ${CMAKE_CURRENT_LIST_DIR}/fixtures/mail_fixture_host.cpp)
target_include_directories(mail_fixture_host PRIVATE ${CMAKE_CURRENT_LIST_DIR}/mail_basics)
# postwarden_fakes is defined by a later group file; names resolve at generation.
target_link_libraries(mail_fixture_host PRIVATE postwarden_mail_fixtures postwarden_fakes)
