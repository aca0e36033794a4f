# `pelmo -p` as a whole process: exec to its first model request, and peak
# resident memory with a large piped input.
add_executable(oneshot_bench ${CMAKE_CURRENT_LIST_DIR}/oneshot_bench.cpp)
target_link_libraries(oneshot_bench PRIVATE pelmo_fake_vendor fmt::fmt Threads::Threads)
