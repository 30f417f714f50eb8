# Mail records, calendar invitations, IMAP presets and folder maps, settings
# lookup and the outbound HTTP client.
file(GLOB MAIL_BASICS_TESTS CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/mail_basics/*_test.cpp)
if(MAIL_BASICS_TESTS)
  add_executable(mail_basics_tests ${MAIL_BASICS_TESTS})
  target_include_directories(mail_basics_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/mail_basics)
  target_link_libraries(mail_basics_tests PRIVATE postwarden_core GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(mail_basics_tests PROPERTIES LABELS mail-basics-unit DISCOVERY_TIMEOUT 60)
endif()
