# Session file store figures: save and load of a 2 MB session with 500 tool
# results (bench/session_bench.cpp).
add_executable(session_bench ${CMAKE_CURRENT_LIST_DIR}/session_bench.cpp)
target_link_libraries(session_bench PRIVATE pelmo_session benchmark::benchmark)
