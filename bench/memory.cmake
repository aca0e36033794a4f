# Long-term memory figures: recall over both layers and the /memory list
# listing at 1k to 5k memories per layer, plus a save (index rewrite).
add_executable(memory_bench ${CMAKE_CURRENT_LIST_DIR}/memory_bench.cpp)
target_link_libraries(memory_bench PRIVATE pelmo_memory pelmo_slash pelmo_embedding pelmo_platform fmt::fmt)
