# History daemon figures, measured on the mnemor program from outside:
# start-up to a healthy /health, index rate and search latency through the
# websocket at 1k, 10k and 100k turns in one topic, and peak resident memory.
#   build-bench/bench/daemon_bench --mnemor build-bench/cmd/mnemor/mnemor
add_executable(daemon_bench ${CMAKE_CURRENT_LIST_DIR}/daemon_bench.cpp)
target_link_libraries(daemon_bench PRIVATE pelmo_netkit pelmo_platform pelmo_sessionproto pelmo_kit
  nlohmann_json::nlohmann_json)
add_dependencies(daemon_bench mnemor)
