# cl100k_base token counter. tokens_count prints a file's token count, and
# with --bench the Estimate throughput that bench/tokens_compare.sh compares
# with js-tiktoken and tiktoken (WASM).
add_executable(tokens_count ${CMAKE_CURRENT_LIST_DIR}/tokens_count.cpp)
target_link_libraries(tokens_count PRIVATE pelmo_tokens)
