# Topic store figures measured directly on the store (no websocket): index
# rate and search latency at 1k, 10k and 100k turns in one topic, with the
# tokenizer alone and a bare SQLite FTS5 insert as floors.
add_executable(store_bench ${CMAKE_CURRENT_LIST_DIR}/store_bench.cpp)
target_link_libraries(store_bench PRIVATE pelmo_mnemor SQLite::SQLite3)
