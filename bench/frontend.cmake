# Terminal front ends as whole processes: a one-shot turn with one tool call
# (wall time, peak RSS) and the plain REPL's first prompt and idle memory.
add_executable(frontend_bench ${CMAKE_CURRENT_LIST_DIR}/frontend_bench.cpp)
target_link_libraries(frontend_bench PRIVATE pelmo_fake_vendor pelmo_sessionproto fmt::fmt)
