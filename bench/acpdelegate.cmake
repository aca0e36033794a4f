# Delegation to a second `pelmo acp` as an external ACP agent: child start,
# one delegated turn, and the latency it adds over a local sub-agent.
add_executable(acp_delegate_bench ${CMAKE_CURRENT_LIST_DIR}/acp_delegate_bench.cpp)
target_link_libraries(acp_delegate_bench PRIVATE pelmo_acpclient pelmo_agent pelmo_compose pelmo_jsonrpc pelmo_fake_vendor
  pelmo_openai_chat pelmo_log pelmo_sessionproto fmt::fmt nlohmann_json::nlohmann_json)
