# Segmenter and search tokenizer benchmarks. bench/seg_compare.sh builds
# nothing; it runs these (and @node-rs/jieba) and prints the figures.

# Prints a text's query form and index form (text on standard input).
add_executable(seg_forms ${CMAKE_CURRENT_LIST_DIR}/seg_forms.cpp)
target_link_libraries(seg_forms PRIVATE pelmo_mnemor)

# Cold first initialisation of the process-wide tokenizer.
add_executable(seg_init ${CMAKE_CURRENT_LIST_DIR}/seg_init.cpp)
target_link_libraries(seg_init PRIVATE pelmo_mnemor)

# Segmenter and tokenizer throughput on Chinese and English text.
add_executable(seg_bench ${CMAKE_CURRENT_LIST_DIR}/seg_bench.cpp)
target_link_libraries(seg_bench PRIVATE pelmo_mnemor benchmark::benchmark)
