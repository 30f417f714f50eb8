# The first IMAP page of folders up to 100,000 messages against a bare
# OpenSSL loop, on a private Dovecot; the mail-server fixtures come from the
# test tree.
if(TARGET postwarden_mail_fixtures)
  add_executable(bench_imap_page ${CMAKE_CURRENT_LIST_DIR}/imap_page.cpp)
  target_link_libraries(bench_imap_page PRIVATE postwarden_mail_fixtures postwarden_core)
  set_target_properties(bench_imap_page PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
endif()

# Sends only, to a private SMTP sink: memory per send.
if(TARGET postwarden_mail_fixtures)
  add_executable(bench_imap_send_soak ${CMAKE_CURRENT_LIST_DIR}/imap_send_soak.cpp)
  target_link_libraries(bench_imap_send_soak PRIVATE postwarden_mail_fixtures postwarden_core)
  set_target_properties(bench_imap_send_soak PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
endif()
