# Graph mailbox: a cached message through the route next to /api/health,
# and the preview mapping of one page.
foreach(name graph_cached_message graph_preview_mapping)
  add_executable(bench_${name} ${CMAKE_CURRENT_LIST_DIR}/${name}.cpp)
  target_link_libraries(bench_${name} PRIVATE postwarden_core)
  set_target_properties(bench_${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
endforeach()
if(TARGET postwarden_routers)
  target_link_libraries(bench_graph_cached_message PRIVATE "$<LINK_GROUP:RESCAN,postwarden_routers,postwarden_core>")
endif()
