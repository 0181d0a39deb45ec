# Helpers that keep each package's CMakeLists to a few declarative lines.
#
#   pelarix_library(<name> SOURCES a.cpp b.cpp DEPS <targets...>)
#       A static library with the tree root on its include path. Every
#       library shares one precompiled header of the heavy common headers.
#   pelarix_test(<name> SOURCES x_test.cpp DEPS <targets...> [SERVICES mariadb ...])
#       A GoogleTest binary registered with CTest. SERVICES names the test
#       services (tests/services/<name>.sh) it needs; CTest fixtures start
#       them once per run, so a single test can also be run alone.

set(PELARIX_SERVICES_DIR ${CMAKE_BINARY_DIR}/test-services)

# The shared precompiled header lives on one small object library; other
# targets reuse it. Beast stays out of it on purpose.
add_library(pelarix_pch OBJECT ${CMAKE_SOURCE_DIR}/cmake/pch.cpp)
target_link_libraries(pelarix_pch PUBLIC fmt::fmt nlohmann_json::nlohmann_json)
target_precompile_headers(pelarix_pch PRIVATE
  <string> <string_view> <vector> <map> <unordered_map> <memory> <functional>
  <optional> <variant> <chrono> <mutex> <algorithm>
  <nlohmann/json.hpp> <fmt/format.h> <fmt/printf.h>)

function(_pelarix_common target no_pch)
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR})
  # Every target sees the same definitions as the precompiled header.
  target_link_libraries(${target} PUBLIC fmt::fmt nlohmann_json::nlohmann_json)
  if(PELARIX_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 16)
  endif()
  if(NOT no_pch)
    target_precompile_headers(${target} REUSE_FROM pelarix_pch)
  endif()
endfunction()

function(pelarix_library name)
  cmake_parse_arguments(ARG "NO_PCH" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  _pelarix_common(${name} "${ARG_NO_PCH}")
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  if(ARG_PRIVATE_DEPS)
    target_link_libraries(${name} PRIVATE ${ARG_PRIVATE_DEPS})
  endif()
endfunction()

function(pelarix_test name)
  if(NOT PELARIX_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "NO_PCH" "TIMEOUT" "SOURCES;DEPS;SERVICES;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  _pelarix_common(${name} "${ARG_NO_PCH}")
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} pelarix_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  # GoogleTest's assertion macros guard against the dangling else themselves.
  target_compile_options(${name} PRIVATE -Wno-dangling-else)
  add_test(NAME ${name} COMMAND ${name})
  set(timeout 300)
  if(ARG_TIMEOUT)
    set(timeout ${ARG_TIMEOUT})
  endif()
  set_tests_properties(${name} PROPERTIES
    TIMEOUT ${timeout}
    ENVIRONMENT "PELARIX_TEST_SERVICES=${PELARIX_SERVICES_DIR};PELARIX_SOURCE_DIR=${CMAKE_SOURCE_DIR};PELARIX_BINARY_DIR=${CMAKE_BINARY_DIR}")
  if(ARG_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}")
  endif()
  if(ARG_SERVICES)
    foreach(svc IN LISTS ARG_SERVICES)
      pelarix_service(${svc})
    endforeach()
    set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED "${ARG_SERVICES}")
  endif()
endfunction()

# Registers the start and stop steps of one test service as a CTest fixture,
# once however many tests need it.
function(pelarix_service svc)
  # Test names are per directory, so a global property remembers which
  # services are registered: one start and one stop per run, wherever the
  # tests that need them live.
  get_property(registered GLOBAL PROPERTY PELARIX_SERVICE_${svc})
  if(registered)
    return()
  endif()
  set_property(GLOBAL PROPERTY PELARIX_SERVICE_${svc} TRUE)
  set(script ${CMAKE_SOURCE_DIR}/tests/services/${svc}.sh)
  if(NOT EXISTS ${script})
    message(FATAL_ERROR "unknown test service ${svc}: ${script} is missing")
  endif()
  add_test(NAME service.${svc}.start COMMAND ${script} start ${PELARIX_SERVICES_DIR}/${svc})
  add_test(NAME service.${svc}.stop COMMAND ${script} stop ${PELARIX_SERVICES_DIR}/${svc})
  set_tests_properties(service.${svc}.start PROPERTIES FIXTURES_SETUP ${svc} TIMEOUT 300
    ENVIRONMENT "PELARIX_TEST_SERVICES=${PELARIX_SERVICES_DIR};PELARIX_BINARY_DIR=${CMAKE_BINARY_DIR}")
  set_tests_properties(service.${svc}.stop PROPERTIES FIXTURES_CLEANUP ${svc} TIMEOUT 120)
endfunction()
