# `pelmo serve` as a whole process: time to the first SSE byte and frames per
# second of a 1 MB answer, and 50 runs at once on an instant model.
add_executable(serve_bench ${CMAKE_CURRENT_LIST_DIR}/serve_bench.cpp)
target_link_libraries(serve_bench PRIVATE pelmo_fake_vendor fmt::fmt nlohmann_json::nlohmann_json)
