# Remote sessions: session tokens and resolution, the remote administration
# client, Gmail and Microsoft sessions, against loopback fakes and a private
# keyring (every test process runs inside with-secret-service.sh).

# The loopback fakes of remote services, linkable by any test program.
file(GLOB POSTWARDEN_FAKES_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/fakes/*.cpp)
add_library(postwarden_fakes STATIC ${POSTWARDEN_FAKES_SOURCES})
target_include_directories(postwarden_fakes PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(postwarden_fakes PUBLIC postwarden_core)

file(GLOB REMOTE_SESSIONS_TESTS CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/remote_sessions/*_test.cpp)
if(REMOTE_SESSIONS_TESTS)
  postwarden_add_secret_tests(remote_sessions_tests remote_sessions ${REMOTE_SESSIONS_TESTS})
  target_include_directories(remote_sessions_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/remote_sessions)
  target_link_libraries(remote_sessions_tests PRIVATE postwarden_fakes)
endif()
