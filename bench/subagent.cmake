# Sub-agents: cost of starting a foreground child (to its first model
# request, and memory) and of 10 background children at once.
add_executable(subagent_bench ${CMAKE_CURRENT_LIST_DIR}/subagent_bench.cpp)
target_link_libraries(subagent_bench PRIVATE pelmo_agent pelmo_bgtask)
