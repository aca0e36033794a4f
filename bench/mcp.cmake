# MCP client figures: per-call latency of the stdio client against the
# official TypeScript client (bench/mcp_compare.sh), and session start with
# several stdio servers, cold against warm from the tool cache.
add_executable(mcp_bench ${CMAKE_CURRENT_LIST_DIR}/mcp_bench.cpp)
target_link_libraries(mcp_bench PRIVATE pelmo_mcp)
