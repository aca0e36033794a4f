# Agent core: turn overhead with the mock provider (Run to the first event,
# events through a turn's channel) and request shaping with a token estimate
# over large histories.
add_executable(agent_bench ${CMAKE_CURRENT_LIST_DIR}/agent_bench.cpp)
target_link_libraries(agent_bench PRIVATE pelmo_agent pelmo_mock pelmo_providers pelmo_tokens benchmark::benchmark)
