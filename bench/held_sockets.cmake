# `pelmo -p` with the history daemon warm, quiet and beside thousands of held
# loopback connections, side by side (bench/held_sockets_bench.cpp).
add_executable(held_sockets_bench ${CMAKE_CURRENT_LIST_DIR}/held_sockets_bench.cpp)
target_link_libraries(held_sockets_bench PRIVATE pelmo_fake_vendor pelmo_sessionproto fmt::fmt)
