# Fuzz targets of the service's readers of outside input, and their replays.
include(${CMAKE_CURRENT_LIST_DIR}/fuzz_target.cmake)

foreach(target dotenv session_token frame imap_message)
  ostrafen_fuzz_target(${target} SOURCES ${CMAKE_CURRENT_LIST_DIR}/${target}_fuzz.cpp LIBS postwarden_core)
endforeach()
ostrafen_fuzz_target(request_records SOURCES ${CMAKE_CURRENT_LIST_DIR}/request_records_fuzz.cpp
                     LIBS postwarden_core DICT json.dict)
ostrafen_fuzz_target(mime_invites SOURCES ${CMAKE_CURRENT_LIST_DIR}/mime_invites_fuzz.cpp
                     LIBS postwarden_core DICT mime.dict WATCHDOG 5)
ostrafen_fuzz_target(ics SOURCES ${CMAKE_CURRENT_LIST_DIR}/ics_fuzz.cpp LIBS postwarden_core DICT ics.dict)
ostrafen_fuzz_target(gmail_replies SOURCES ${CMAKE_CURRENT_LIST_DIR}/gmail_replies_fuzz.cpp
                     LIBS postwarden_core DICT json.dict)
ostrafen_fuzz_target(autoconfig SOURCES ${CMAKE_CURRENT_LIST_DIR}/autoconfig_fuzz.cpp
                     LIBS postwarden_core DICT xml.dict)
ostrafen_fuzz_target(imap_values SOURCES ${CMAKE_CURRENT_LIST_DIR}/imap_values_fuzz.cpp
                     LIBS postwarden_core DICT imap.dict)
ostrafen_fuzz_target(imap_wire SOURCES ${CMAKE_CURRENT_LIST_DIR}/imap_wire_fuzz.cpp
                     LIBS postwarden_core DICT imap.dict)
ostrafen_fuzz_target(caldav SOURCES ${CMAKE_CURRENT_LIST_DIR}/caldav_fuzz.cpp LIBS postwarden_core DICT xml.dict)
ostrafen_fuzz_target(graph_replies SOURCES ${CMAKE_CURRENT_LIST_DIR}/graph_replies_fuzz.cpp
                     LIBS postwarden_core DICT json.dict)
if(TARGET postwarden_routers)
  ostrafen_fuzz_target(mail_headers SOURCES ${CMAKE_CURRENT_LIST_DIR}/mail_headers_fuzz.cpp
                       LIBS postwarden_routers)
endif()
