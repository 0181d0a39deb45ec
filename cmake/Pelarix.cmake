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
    # Once the directory has added every source of the target (a deferred
    # call reads its arguments when it runs, hence the name written in).
    cmake_language(EVAL CODE "cmake_language(DEFER CALL _pelarix_unity [[${target}]])")
  endif()
  if(NOT no_pch)
    target_precompile_headers(${target} REUSE_FROM pelarix_pch)
  endif()
endfunction()

# The unity build: the target's sources in batches of 16 translation units.
# CMake's own unity files include each source by its absolute path, which
# reaches the preprocessor's output and so every compiler-cache key: a clone
# in another folder (CI's fresh one) would miss the whole cache. Our batches
# include each source by its path in the tree, found through the tree root
# on the include path. A target that sets UNITY_BUILD OFF, and a source
# marked SKIP_UNITY_BUILD_INCLUSION, generated, outside the tree or with
# flags, definitions or include directories of its own (which a batch
# would drop), are compiled alone as before.
set(PELARIX_UNITY_BATCH 16)
function(_pelarix_unity target)
  get_target_property(unity ${target} UNITY_BUILD)
  if(NOT unity MATCHES "NOTFOUND$" AND NOT unity)
    return()
  endif()
  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  set(kept "")
  set(batch "")
  set(batches 0)
  set(files "")
  foreach(s IN LISTS sources)
    cmake_path(ABSOLUTE_PATH s BASE_DIRECTORY ${source_dir} NORMALIZE OUTPUT_VARIABLE path)
    cmake_path(IS_PREFIX CMAKE_SOURCE_DIR ${path} NORMALIZE in_tree)
    get_source_file_property(skip ${path} SKIP_UNITY_BUILD_INCLUSION)
    get_source_file_property(generated ${path} GENERATED)
    set(own_flags "")
    foreach(p COMPILE_OPTIONS COMPILE_DEFINITIONS COMPILE_FLAGS INCLUDE_DIRECTORIES)
      get_source_file_property(v ${path} ${p})
      if(v AND NOT v MATCHES "NOTFOUND$")
        set(own_flags ON)
      endif()
    endforeach()
    if(NOT s MATCHES "\\.(cpp|cc|cxx)$" OR s MATCHES "\\$<" OR NOT in_tree OR skip OR generated OR own_flags)
      list(APPEND kept ${s})
      continue()
    endif()
    cmake_path(RELATIVE_PATH path BASE_DIRECTORY ${CMAKE_SOURCE_DIR})
    string(APPEND batch "#include \"${path}\"\n")
    list(LENGTH files in_batch)
    math(EXPR in_batch "${in_batch} + 1")
    list(APPEND files ${path})
    if(in_batch EQUAL PELARIX_UNITY_BATCH)
      _pelarix_unity_write(${target} ${batches} "${batch}" out)
      list(APPEND kept ${out})
      math(EXPR batches "${batches} + 1")
      set(batch "")
      set(files "")
    endif()
  endforeach()
  if(files)
    _pelarix_unity_write(${target} ${batches} "${batch}" out)
    list(APPEND kept ${out})
  endif()
  set_property(TARGET ${target} PROPERTY SOURCES ${kept})
endfunction()

# Rewritten only when its list changes, so a new cmake run rebuilds nothing.
function(_pelarix_unity_write target index content out_var)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/unity/${target}_${index}.cpp)
  file(CONFIGURE OUTPUT ${out} CONTENT "/* generated: unity batch ${index} of ${target} */\n${content}" @ONLY)
  set(${out_var} ${out} PARENT_SCOPE)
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
