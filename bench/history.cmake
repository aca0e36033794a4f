# Turn indexing and past-session search, measured against the real mnemor:
# the time from the model's last token to turn_done without a history
# daemon, with one, and with one that is stopped (SIGSTOP); and the latency
# of search_sessions over 10k indexed turns.
#   build/bench/history_bench --mnemor build/cmd/pelmo/mnemor
add_executable(history_bench ${CMAKE_CURRENT_LIST_DIR}/history_bench.cpp)
target_link_libraries(history_bench PRIVATE pelmo_agent pelmo_compose pelmo_tools_builtin pelmo_tools_history pelmo_sessionclient
  pelmo_sessionproto pelmo_llm pelmo_config pelmo_kit nlohmann_json::nlohmann_json)
add_dependencies(history_bench mnemor)
