# Memory extraction on the turn's path: turn_done with memory off and on, and
# QueueExtraction alone.
add_executable(memextract_bench ${CMAKE_CURRENT_LIST_DIR}/memextract_bench.cpp)
target_link_libraries(memextract_bench PRIVATE pelmo_agent pelmo_providers pelmo_log)
