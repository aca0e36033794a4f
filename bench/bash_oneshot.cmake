# `pelmo -p` with one bash call as a whole process, with tessmux beside pelmo
# and without, the vendor in a process of its own (bench/bash_oneshot_bench.cpp).
add_executable(bash_oneshot_bench ${CMAKE_CURRENT_LIST_DIR}/bash_oneshot_bench.cpp)
target_link_libraries(bash_oneshot_bench PRIVATE pelmo_fake_vendor fmt::fmt)
