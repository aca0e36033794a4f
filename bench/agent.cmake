# Agent core: turn overhead with the mock provider (Run to the first event,
# events through a turn's channel) and request shaping with a token estimate
# over large histories.
add_executable(agent_bench ${CMAKE_CURRENT_LIST_DIR}/agent_bench.cpp)
target_link_libraries(agent_bench PRIVATE pelmo_agent pelmo_mock pelmo_providers pelmo_tokens benchmark::benchmark)

# One idle agent with a resumed 2 MB session: resident memory, and the times
# of saving and resuming that session (bench/session_corpus.h).
add_executable(agent_resume_bench ${CMAKE_CURRENT_LIST_DIR}/agent_resume_bench.cpp)
target_link_libraries(agent_resume_bench PRIVATE pelmo_agent pelmo_session pelmo_platform)
