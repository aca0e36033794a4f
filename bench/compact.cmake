# Context management: the classifier's rendering and reply parsing over a
# 2,000-block, 5 MB conversation; the forced light compaction of a 10 MB
# history with its manifest sync; and the tokens sent per request over a
# scripted 200-turn session with and without auto-compaction.
add_executable(compact_bench ${CMAKE_CURRENT_LIST_DIR}/compact_bench.cpp)
target_link_libraries(compact_bench PRIVATE pelmo_compact pelmo_compress pelmo_manifest pelmo_llm benchmark::benchmark)

add_executable(compact_session_bench ${CMAKE_CURRENT_LIST_DIR}/compact_session_bench.cpp)
target_link_libraries(compact_session_bench PRIVATE pelmo_agent pelmo_compact pelmo_llm pelmo_tools pelmo_platform)
