# The skill tools and the past-session tools of the built-in package
# (skill_list, skill_view, search_sessions, session_view), included from
# CMakeLists.txt beside this file.

target_sources(pelmo_tools_builtin PRIVATE
  skill_tools.cpp
  session_tools.cpp)
target_link_libraries(pelmo_tools_builtin PRIVATE pelmo_skills pelmo_sessionclient pelmo_sessionproto)

list(APPEND BUILTIN_RESOURCES
  descriptions/skill_list.txt
  descriptions/skill_view.txt
  descriptions/search_sessions.txt
  descriptions/session_view.txt
  schemas/skill_list.json
  schemas/skill_view.json
  schemas/search_sessions.json
  schemas/session_view.json
  prompts/search_sessions_expand.txt
  prompts/search_sessions_nomatch.txt)

pelmo_test(history_tools_test
  SOURCES skill_tools_test.cpp session_tools_test.cpp
  DEPS pelmo_tools_builtin pelmo_tools_builtin_testutil pelmo_skills pelmo_sessionclient sessionclient_fake_daemon
       pelmo_sessionproto
  LABELS unit tsan)
