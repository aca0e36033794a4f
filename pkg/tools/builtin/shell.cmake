# The shell tools of the built-in package (bash, powershell, python), included
# from CMakeLists.txt beside this file.

target_sources(pelmo_tools_builtin PRIVATE
  command_common.cpp
  command_script.cpp
  bash_tool.cpp
  bg_tools.cpp
  powershell_tool.cpp
  python_tool.cpp)
target_link_libraries(pelmo_tools_builtin PUBLIC pelmo_terminal pelmo_bgtask)

list(APPEND BUILTIN_RESOURCES
  descriptions/bash.txt
  descriptions/powershell.txt
  descriptions/python.txt
  schemas/bash.json
  schemas/bash_with_background.json
  descriptions/bash_background_start.txt
  descriptions/bash_background_query.txt
  descriptions/bash_background_list.txt
  descriptions/bash_background_kill.txt
  descriptions/bash_background_ack.txt
  schemas/bash_background_start.json
  schemas/bash_background_query.json
  schemas/bash_background_list.json
  schemas/bash_background_kill.json
  schemas/bash_background_ack.json
  schemas/powershell.json
  schemas/python.json)

pelmo_test(shell_tools_test
  SOURCES command_common_test.cpp bash_tool_test.cpp command_script_test.cpp bg_tools_test.cpp
  DEPS pelmo_tools_builtin pelmo_tools_builtin_testutil pelmo_terminal pelmo_bgtask pelmo_platform
  LABELS unit)
if(TARGET shell_tools_test)
  # The background tools against the real tessmux of this build.
  add_dependencies(shell_tools_test tessmux)
  target_compile_definitions(shell_tools_test PRIVATE TESSMUX_BIN="$<TARGET_FILE:tessmux>")
endif()
