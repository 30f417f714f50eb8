# bench_menu_sync: one full menu-state sync against its 2 ms budget, on a
# private Xvfb the benchmark starts itself.
pkg_check_modules(MENU_BENCH_GTK REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1)
find_package(nlohmann_json 3.11 REQUIRED)
set(MENU_BENCH_SRC_DIR ${CMAKE_CURRENT_LIST_DIR}/../src/main)
if(TARGET ostrafen_shell_core)
  set(MENU_BENCH_CORE ostrafen_shell_core)
elseif(TARGET ostrafen_menu_core)
  set(MENU_BENCH_CORE ostrafen_menu_core)
else()
  add_library(ostrafen_menu_bench_core STATIC ${MENU_BENCH_SRC_DIR}/app_menu.cpp
    ${MENU_BENCH_SRC_DIR}/menu_state.cpp ${MENU_BENCH_SRC_DIR}/accelerator.cpp)
  target_include_directories(ostrafen_menu_bench_core PUBLIC ${MENU_BENCH_SRC_DIR})
  target_link_libraries(ostrafen_menu_bench_core PUBLIC PkgConfig::MENU_BENCH_GTK
    nlohmann_json::nlohmann_json)
  set(MENU_BENCH_CORE ostrafen_menu_bench_core)
endif()
add_executable(bench_menu_sync ${CMAKE_CURRENT_LIST_DIR}/menu_sync_bench.cpp)
target_include_directories(bench_menu_sync PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../tests/menu)
target_link_libraries(bench_menu_sync PRIVATE ${MENU_BENCH_CORE} PkgConfig::MENU_BENCH_GTK
  benchmark::benchmark Threads::Threads)
