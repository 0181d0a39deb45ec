# Files built into a program as byte arrays.
#
#   pelarix_embed(<target> BASE <dir> FILES <names...> NAMESPACE <ns> FUNCTION <name> HEADER <include>)
#       Generates a source for <target> that defines
#       std::optional<std::string_view> <ns>::<name>(std::string_view file_name),
#       declared in HEADER, answering each file by its name relative to BASE.
function(pelarix_embed target)
  cmake_parse_arguments(ARG "" "BASE;NAMESPACE;FUNCTION;HEADER" "FILES" ${ARGN})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}_embedded.cpp)
  set(deps "")
  foreach(f IN LISTS ARG_FILES)
    list(APPEND deps ${ARG_BASE}/${f})
  endforeach()
  string(REPLACE ";" "|" files "${ARG_FILES}")
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DOUT=${out} -DBASE=${ARG_BASE} -DFILES=${files} -DNAMESPACE=${ARG_NAMESPACE}
            -DFUNCTION=${ARG_FUNCTION} -DHEADER=${ARG_HEADER} -P ${CMAKE_SOURCE_DIR}/cmake/embed_files.cmake
    DEPENDS ${deps} ${CMAKE_SOURCE_DIR}/cmake/embed_files.cmake
    COMMENT "Embedding ${files}"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
  # A large array of its own: kept out of the unity batches.
  set_source_files_properties(${out} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON SKIP_PRECOMPILE_HEADERS ON)
endfunction()
