# ostrafen_fuzz_target(<name> SOURCES ... [LIBS ...] [DICT file] [WATCHDOG seconds])
#
# One reader of outside input, one entry function (LLVMFuzzerTestOneInput).
# Every build links it into replay_<name>, which feeds it every file of
# corpus/<name>/ (seeds and every input that once failed) as the test
# "fuzz_replay_<name>" (label fuzz-replay). With OSTRAFEN_FUZZ it is also
# linked with libFuzzer into <build>/fuzz/fuzz_<name>, and a small
# description for the fuzz runner lands beside it.
set(OSTRAFEN_FUZZ_REPLAY_MAIN ${CMAKE_CURRENT_LIST_DIR}/replay_main.cpp)
set(OSTRAFEN_FUZZ_RUNNER ${CMAKE_CURRENT_LIST_DIR}/run_fuzzers.sh)

function(ostrafen_fuzz_target name)
  cmake_parse_arguments(F "" "DICT;WATCHDOG" "SOURCES;LIBS" ${ARGN})
  set(corpus ${CMAKE_CURRENT_LIST_DIR}/corpus/${name})
  if(NOT F_WATCHDOG)
    set(F_WATCHDOG 10)
  endif()

  # The replay driver is the same for every target: compiled once.
  if(NOT TARGET ostrafen_fuzz_replay_main)
    add_library(ostrafen_fuzz_replay_main OBJECT ${OSTRAFEN_FUZZ_REPLAY_MAIN})
  endif()
  add_executable(replay_${name} ${F_SOURCES} $<TARGET_OBJECTS:ostrafen_fuzz_replay_main>)
  target_link_libraries(replay_${name} PRIVATE ${F_LIBS})
  set_target_properties(replay_${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz/replay)
  add_test(NAME fuzz_replay_${name}
           COMMAND replay_${name} --watchdog ${F_WATCHDOG} ${corpus})
  set_tests_properties(fuzz_replay_${name} PROPERTIES LABELS "fuzz-replay;unit" TIMEOUT 55)

  if(OSTRAFEN_FUZZ)
    add_executable(fuzz_${name} ${F_SOURCES})
    target_link_libraries(fuzz_${name} PRIVATE ${F_LIBS})
    target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
    set_target_properties(fuzz_${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
    set(dict "")
    if(F_DICT)
      set(dict ${CMAKE_CURRENT_LIST_DIR}/${F_DICT})
    endif()
    file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/fuzz/${name}.target
         CONTENT "binary=$<TARGET_FILE:fuzz_${name}>\ncorpus=${corpus}\ndict=${dict}\ntimeout=${F_WATCHDOG}\n")
    set_property(GLOBAL APPEND PROPERTY OSTRAFEN_FUZZ_TARGETS fuzz_${name})
  endif()
endfunction()

# fuzz_all: every fuzz target and the unit tests that the fuzz runner also
# runs under the sanitizers. Made once the whole project is read.
function(_ostrafen_fuzz_all)
  get_property(targets GLOBAL PROPERTY OSTRAFEN_FUZZ_TARGETS)
  foreach(tests postwarden_unit_tests mail_basics_tests shell_host_unit_tests imap_tests)
    if(TARGET ${tests})
      list(APPEND targets ${tests})
    endif()
  endforeach()
  add_custom_target(fuzz_all DEPENDS ${targets})
endfunction()
get_property(ostrafen_fuzz_all_deferred GLOBAL PROPERTY OSTRAFEN_FUZZ_ALL_DEFERRED)
if(OSTRAFEN_FUZZ AND NOT ostrafen_fuzz_all_deferred)
  set_property(GLOBAL PROPERTY OSTRAFEN_FUZZ_ALL_DEFERRED TRUE)
  cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _ostrafen_fuzz_all)
endif()
