# workloom's command-line round trip: create, status and query of a
# 1,000-task tree through the real tool and service (bench/workloom_bench.cpp).
add_executable(workloom_bench ${CMAKE_CURRENT_LIST_DIR}/workloom_bench.cpp)
target_link_libraries(workloom_bench PRIVATE pelmo_platform pelmo_kit fmt::fmt)
add_dependencies(workloom_bench workloom)
