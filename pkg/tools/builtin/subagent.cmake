# The tools that hand work to a sub-agent (task, explore), included from
# CMakeLists.txt beside this file.

target_sources(pelmo_tools_builtin PRIVATE subagent_tools.cpp)

list(APPEND BUILTIN_RESOURCES
  descriptions/task.txt
  descriptions/explore.txt
  schemas/task.json
  schemas/explore.json
  prompts/task_preamble.txt
  prompts/explore_intro.txt
  prompts/explore_focus.txt
  prompts/explore_tools_rules.txt)

pelmo_test(subagent_tools_test
  SOURCES subagent_tools_test.cpp
  DEPS pelmo_tools_builtin pelmo_tools_builtin_testutil nlohmann_json::nlohmann_json
  LABELS unit)
