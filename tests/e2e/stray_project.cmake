# A stray project state folder above the scratch folders of some tests, as
# an ordinary pelmo run in /tmp leaves one behind: DIR/.pelmo (mode 0755)
# with a provider of its own and timed prompts that are long due.
#   cmake -DDIR=<dir> -DMODE=plant -P stray_project.cmake   makes it afresh
#   cmake -DDIR=<dir> -DMODE=check -P stray_project.cmake   fails unless it
#     still holds exactly what was planted; it is left as it is, so that a
#     repeated check (ctest --repeat) finds it again
if(NOT DIR OR NOT MODE)
  message(FATAL_ERROR "usage: cmake -DDIR=<dir> -DMODE=plant|check -P stray_project.cmake")
endif()

set(state ${DIR}/.pelmo)
set(config_text [=[[agent]
default_provider = "stray"
default_model = "stray-model"

[[providers]]
name = "stray"
type = "openai_chat"
base_url = "http://127.0.0.1:9/v1"
api_key = "sk-stray-0000"
models = ["stray-model"]
]=])
set(kinds schedule loop wakeup)
set(tasks_text "[")
foreach(i RANGE 5)
  if(i GREATER 0)
    string(APPEND tasks_text ",")
  endif()
  math(EXPR kind_at "${i} % 3")
  list(GET kinds ${kind_at} kind)
  string(APPEND tasks_text "
  {\"id\": \"task_5757000${i}\", \"kind\": \"${kind}\", \"prompt\": \"stray prompt ${i}\", \"interval\": \"1m0s\",
   \"runs\": 0, \"created_at\": \"2020-01-01T00:00:00Z\", \"last_fired_at\": \"0001-01-01T00:00:00Z\",
   \"next_fire_at\": \"2020-01-01T00:01:00Z\", \"expires_at\": \"2099-01-01T00:00:00Z\", \"enabled\": true}")
endforeach()
string(APPEND tasks_text "\n]\n")

if(MODE STREQUAL "plant")
  file(REMOVE_RECURSE ${DIR})
  file(MAKE_DIRECTORY ${state})
  file(CHMOD ${state} DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
       WORLD_READ WORLD_EXECUTE)
  file(WRITE ${state}/config.toml "${config_text}")
  file(WRITE ${state}/scheduled_tasks.json "${tasks_text}")
elseif(MODE STREQUAL "check")
  file(GLOB_RECURSE found LIST_DIRECTORIES true RELATIVE ${state} ${state}/*)
  list(SORT found)
  set(problems "")
  if(NOT found STREQUAL "config.toml;scheduled_tasks.json")
    string(APPEND problems "it holds: ${found}\n")
  endif()
  foreach(pair IN ITEMS "config.toml|config_text" "scheduled_tasks.json|tasks_text")
    string(REPLACE "|" ";" pair "${pair}")
    list(GET pair 0 name)
    list(GET pair 1 var)
    if(EXISTS ${state}/${name})
      file(READ ${state}/${name} now)
      if(NOT now STREQUAL "${${var}}")
        string(APPEND problems "${name} was changed:\n${now}\n")
      endif()
    else()
      string(APPEND problems "${name} is gone\n")
    endif()
  endforeach()
  if(problems)
    message(FATAL_ERROR "a test ran pelmo against the .pelmo above its scratch folder (${state}):\n${problems}")
  endif()
else()
  message(FATAL_ERROR "MODE is plant or check, not ${MODE}")
endif()
