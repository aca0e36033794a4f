# MCP tool servers at session start: BuildDefault with three child-process
# servers, cold (started) and warm (tools from the cache).
add_executable(mcp_start_bench ${CMAKE_CURRENT_LIST_DIR}/mcp_start_bench.cpp)
target_link_libraries(mcp_start_bench PRIVATE pelmo_agent_bundle pelmo_config pelmo_log pelmo_platform)
target_compile_definitions(mcp_start_bench PRIVATE PELMO_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
