# Search and file tool figures. search_cli runs the glob/grep engine (and the
# tools themselves) from the command line for bench/grep_glob_compare.py;
# file_tools_bench times edit_file on a large file and read_file at the end
# of a huge one, with peak memory (bench/file_tools_bench.sh).
add_executable(search_cli ${CMAKE_CURRENT_LIST_DIR}/search_cli.cpp)
target_link_libraries(search_cli PRIVATE pelmo_tools_builtin)

add_executable(file_tools_bench ${CMAKE_CURRENT_LIST_DIR}/file_tools_bench.cpp)
target_link_libraries(file_tools_bench PRIVATE pelmo_tools_builtin nlohmann_json::nlohmann_json)
