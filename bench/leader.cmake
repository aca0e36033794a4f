# Leader mode: a 20-task run with an instant model against the real workloom;
# wall time and the share spent in task-tree calls (bench/leader_bench.cpp).
add_executable(leader_bench ${CMAKE_CURRENT_LIST_DIR}/leader_bench.cpp)
target_link_libraries(leader_bench PRIVATE pelmo_agent pelmo_workloom pelmo_tools_builtin pelmo_platform pelmo_llm
                      fmt::fmt nlohmann_json::nlohmann_json)
target_compile_definitions(leader_bench PRIVATE WORKLOOM_BIN="$<TARGET_FILE:workloom>")
add_dependencies(leader_bench workloom)
