# The handlers of the container settings routes (included from the top
# level, beside the life cycle's handlers in this directory).
set(settings_dir ${CMAKE_CURRENT_LIST_DIR})
pelarix_library(pelarix_server_api_container_settings SOURCES ${settings_dir}/settings.cpp
  DEPS pelarix_server_api pelarix_server_container_settings pelarix_web pelarix_response pelarix_logger)
