# Header decoding of hostile values at three sizes, against a plain UTF-8
# pass over 1 MB timed in the same run.
add_executable(bench_mail_headers ${CMAKE_CURRENT_LIST_DIR}/mail_headers_hostile.cpp)
target_link_libraries(bench_mail_headers PRIVATE postwarden_core)
set_target_properties(bench_mail_headers PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
