# Chat provider stream benchmarks: event-stream scanning and event decoding of
# a generated 50 MB reply, the per-event cost of 1-byte deltas, and the same
# through a whole ChatStream over loopback (fake vendor, HTTP client, reader
# thread, channel).
add_executable(providers_bench ${CMAKE_CURRENT_LIST_DIR}/providers_bench.cpp)
target_link_libraries(providers_bench PRIVATE pelmo_anthropic pelmo_openai_chat pelmo_providers_common
  pelmo_fake_vendor pelmo_httpclient benchmark::benchmark)
