# ccache, when present, with settings that let CI's fresh clones hit the cache:
# paths are rewritten relative to the source root, and the precompiled header
# is accepted across clones.
find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(PELARIX_CCACHE_ENV
      CCACHE_BASEDIR=${CMAKE_SOURCE_DIR}
      CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
      CCACHE_NOHASHDIR=1)
  set(CMAKE_C_COMPILER_LAUNCHER ${CMAKE_COMMAND} -E env ${PELARIX_CCACHE_ENV} ${CCACHE_PROGRAM})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CMAKE_COMMAND} -E env ${PELARIX_CCACHE_ENV} ${CCACHE_PROGRAM})
endif()

add_compile_options(-Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers)
# CI builds with warnings as errors (scripts/test.sh); a plain build only warns.
option(PELARIX_WERROR "Treat warnings as errors" OFF)
if(PELARIX_WERROR)
  add_compile_options(-Werror)
endif()
# AddressSanitizer and UndefinedBehaviorSanitizer (scripts/sanitize.sh).
option(PELARIX_SANITIZE "Build with ASan and UBSan" OFF)
if(PELARIX_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
# Source paths in __FILE__ and std::source_location are written relative to
# the tree, so log lines and ccache entries do not depend on the clone's path.
add_compile_options(-fmacro-prefix-map=${CMAKE_SOURCE_DIR}/=)
# gRPC's pkg-config flags define NOMINMAX; defining it everywhere keeps one
# precompiled header valid for every target.
add_compile_definitions(NOMINMAX)

# gold links the large test binaries noticeably faster than bfd.
find_program(GOLD_LINKER ld.gold)
if(GOLD_LINKER)
  add_link_options(-fuse-ld=gold)
endif()
