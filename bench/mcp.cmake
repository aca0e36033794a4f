# MCP client figures: per-call latency of the stdio client against the
# official TypeScript client (bench/mcp_compare.sh), and session start with
# several stdio servers, cold against warm from the tool cache.
add_executable(mcp_bench ${CMAKE_CURRENT_LIST_DIR}/mcp_bench.cpp)
target_link_libraries(mcp_bench PRIVATE pelmo_mcp)

# MCP tool servers at session start through the composition root:
# BuildDefault with three child-process servers, cold (started) and warm
# (tools from the cache), each against a session without servers.
add_executable(mcp_start_bench ${CMAKE_CURRENT_LIST_DIR}/mcp_start_bench.cpp)
target_link_libraries(mcp_start_bench PRIVATE pelmo_compose pelmo_config pelmo_log pelmo_platform)
target_compile_definitions(mcp_start_bench PRIVATE PELMO_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
