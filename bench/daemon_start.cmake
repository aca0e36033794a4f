# `pelmo -p` as a whole process with the history daemon cold (started by the
# run) and warm (already serving), side by side (bench/daemon_start_bench.cpp).
add_executable(daemon_start_bench ${CMAKE_CURRENT_LIST_DIR}/daemon_start_bench.cpp)
target_link_libraries(daemon_start_bench PRIVATE pelmo_fake_vendor pelmo_sessionproto fmt::fmt)
