# The schedule tools of the built-in package (schedule_wakeup,
# schedule_cancel), included from CMakeLists.txt beside this file.

target_sources(pelmo_tools_builtin PRIVATE schedule_tools.cpp)
target_link_libraries(pelmo_tools_builtin PUBLIC pelmo_scheduler)

list(APPEND BUILTIN_RESOURCES
  descriptions/schedule_wakeup.txt
  descriptions/schedule_cancel.txt
  schemas/schedule_wakeup.json
  schemas/schedule_cancel.json)

pelmo_test(schedule_tools_test
  SOURCES schedule_tools_test.cpp
  DEPS pelmo_tools_builtin pelmo_tools_builtin_testutil pelmo_scheduler
  LABELS unit tsan)
