# Media payloads through image_generate and describe_image: wall time and the
# peak resident memory each call adds (media_bench [--rounds N]).
add_executable(media_bench ${CMAKE_CURRENT_LIST_DIR}/media_bench.cpp)
target_link_libraries(media_bench PRIVATE pelmo_tools_media pelmo_media_vendors pelmo_fake_media pelmo_agent
  pelmo_providers pelmo_llm pelmo_config fmt::fmt nlohmann_json::nlohmann_json Threads::Threads)
