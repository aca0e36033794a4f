# Pseudo-terminal sessions: flood throughput and idle CPU (bench/pty_bench.cpp).
add_executable(pty_bench ${CMAKE_CURRENT_LIST_DIR}/pty_bench.cpp)
target_link_libraries(pty_bench PRIVATE pelmo_pty pelmo_kit)
