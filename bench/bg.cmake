# bash_background_query latency through our tessmux, against the registry
# alone and one native run (bench/bg_query_bench.cpp).
add_executable(bg_query_bench ${CMAKE_CURRENT_LIST_DIR}/bg_query_bench.cpp)
target_link_libraries(bg_query_bench PRIVATE pelmo_tools_builtin pelmo_tools_shell pelmo_terminal pelmo_bgtask pelmo_platform
                      benchmark::benchmark)
target_compile_definitions(bg_query_bench PRIVATE TESSMUX_BIN="$<TARGET_FILE:tessmux>")
add_dependencies(bg_query_bench tessmux)
