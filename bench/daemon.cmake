# History daemon figures, measured on the mnemor program from outside:
# start-up to a healthy /health, index rate and search latency through the
# websocket at 1k, 10k and 100k turns in one topic, and peak resident memory.
#   build-bench/bench/daemon_bench --mnemor build-bench/cmd/pelmo/mnemor
add_executable(daemon_bench ${CMAKE_CURRENT_LIST_DIR}/daemon_bench.cpp)
target_link_libraries(daemon_bench PRIVATE pelmo_netkit pelmo_platform pelmo_sessionproto pelmo_kit
  nlohmann_json::nlohmann_json)
add_dependencies(daemon_bench mnemor)
# The daemon under load: /health while 2,000 silent connections are open
# (daemon started with the usual soft open-file limit of 1,024), and 16
# writers with 4 searchers on one topic.
#   build-bench/bench/load_bench --mnemor build-bench/cmd/pelmo/mnemor
add_executable(load_bench ${CMAKE_CURRENT_LIST_DIR}/load_bench.cpp)
target_link_libraries(load_bench PRIVATE pelmo_netkit pelmo_platform pelmo_sessionproto pelmo_kit
  nlohmann_json::nlohmann_json)
add_dependencies(load_bench mnemor)
