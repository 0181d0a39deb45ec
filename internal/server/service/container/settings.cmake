# The settings of installed containers (included from the top level, beside
# the container life cycle's own CMakeLists.txt in this directory).
set(settings_dir ${CMAKE_CURRENT_LIST_DIR})
pelarix_library(pelarix_server_container_settings SOURCES ${settings_dir}/settings.cpp ${settings_dir}/settings_node.cpp
  DEPS pelarix_agent_clients pelarix_models pelarix_http_common pelarix_utils pelarix_logger)
pelarix_test(container_settings_unit_test SOURCES ${settings_dir}/settings_test.cpp DEPS pelarix_server_container_settings)
