# Terminal UI runtime: full-frame render over a long transcript, bytes of a
# one-line change (bench/tui_bench.cpp).
add_executable(tui_bench ${CMAKE_CURRENT_LIST_DIR}/tui_bench.cpp)
target_link_libraries(tui_bench PRIVATE pelmo_tui benchmark::benchmark)
