# Fault tests: real servers failing under the service's clients, and the
# store when its process dies mid-write.
file(GLOB FAULT_TESTS CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/faults/*_test.cpp)
# Those that sign accounts in keep their secrets in a private keyring.
file(GLOB FAULT_SECRET_TESTS CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/faults/*_secrets_test.cpp)
list(FILTER FAULT_TESTS EXCLUDE REGEX "_secrets_test\\.cpp$")
if(FAULT_TESTS AND EXISTS ${CMAKE_CURRENT_LIST_DIR}/fixtures/mail_servers.cpp)
  add_executable(fault_tests ${FAULT_TESTS})
  target_include_directories(fault_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR})
  target_link_libraries(fault_tests PRIVATE postwarden_mail_fixtures postwarden_test_support GTest::gtest
                        GTest::gtest_main)
  gtest_discover_tests(fault_tests PROPERTIES LABELS faults TIMEOUT 120 DISCOVERY_TIMEOUT 60)
endif()
if(FAULT_SECRET_TESTS)
  postwarden_add_secret_tests(fault_secret_tests faults ${FAULT_SECRET_TESTS})
  target_include_directories(fault_secret_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR})
endif()
