# `pelmo acp` as a whole process: start-up to the first session (0 and 3
# MCP stdio servers), memory per idle session, a 1 MB streamed answer and 20
# concurrent turns.
add_executable(acp_bench ${CMAKE_CURRENT_LIST_DIR}/acp_bench.cpp)
target_link_libraries(acp_bench PRIVATE pelmo_fake_vendor fmt::fmt nlohmann_json::nlohmann_json)
target_compile_definitions(acp_bench PRIVATE PELMO_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
