# Scheduler of timed prompts: CPU of one check with 50 tasks, and changes to
# the shared tasks file from several processes at once.
add_executable(scheduler_bench ${CMAKE_CURRENT_LIST_DIR}/scheduler_bench.cpp)
target_link_libraries(scheduler_bench PRIVATE pelmo_scheduler benchmark::benchmark)
