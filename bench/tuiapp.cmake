# The managed terminal UI as a whole process (bench/tuiapp_bench.cpp): key
# press to echo through tmux, 1 MB of streamed answer through the UI (CPU
# and bytes written to the terminal), and idle CPU.
add_executable(tuiapp_bench ${CMAKE_CURRENT_LIST_DIR}/tuiapp_bench.cpp)
target_link_libraries(tuiapp_bench PRIVATE pelmo_fake_vendor fmt::fmt util)
target_compile_definitions(tuiapp_bench PRIVATE PELMO_BIN="$<TARGET_FILE:pelmo>")
add_dependencies(tuiapp_bench pelmo)
