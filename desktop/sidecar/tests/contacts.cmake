# Sent correspondents: the classifier, the store and the contacts routes
# (in-process service on 127.0.0.1:0 against a loopback Gmail fake). Every
# test process runs inside with-secret-service.sh, since Gmail sessions
# keep their secrets in the credential store.

file(GLOB CONTACTS_TESTS CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/contacts/*_test.cpp)
if(CONTACTS_TESTS)
  add_executable(contacts_tests ${CONTACTS_TESTS})
  target_include_directories(contacts_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/contacts)
  target_link_libraries(contacts_tests PRIVATE postwarden_test_support postwarden_fakes GTest::gtest_main)
  set_target_properties(contacts_tests PROPERTIES CROSSCOMPILING_EMULATOR ${POSTWARDEN_WITH_SECRET_SERVICE})
  # Listed from the sources so that both labels can be set on every test.
  gtest_add_tests(TARGET contacts_tests SOURCES ${CONTACTS_TESTS} TEST_LIST CONTACTS_TEST_NAMES)
  set_tests_properties(${CONTACTS_TEST_NAMES} PROPERTIES LABELS "contacts;correspondents")
endif()
