# The dashboard with 20 long sessions open: the snapshot provider, the state
# JSON and widget state over HTTP, agent-lock waits, and the page's render
# time in headless chromium (bench/dashboard_render.mjs).
add_executable(dashboard_bench ${CMAKE_CURRENT_LIST_DIR}/dashboard_bench.cpp)
target_link_libraries(dashboard_bench PRIVATE pelmo_dashboard pelmo_agent pelmo_netkit pelmo_session pelmo_platform
  pelmo_tools pelmo_llm pelmo_config)
target_compile_definitions(dashboard_bench PRIVATE DASHBOARD_RENDER_SCRIPT="${CMAKE_CURRENT_LIST_DIR}/dashboard_render.mjs")
