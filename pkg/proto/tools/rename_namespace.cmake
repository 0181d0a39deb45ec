# Renames the C++ namespace of generated protocol code: protoc 3.21 writes a
# package that is a C++ keyword ("export") into the code unchanged. Only C++
# spellings change; the descriptors keep the package's real name, so the
# wire format and full method names are untouched.
#
#   cmake -DFROM=export -DTO=export_ -DFILES="a.pb.h;a.pb.cc" -P rename_namespace.cmake
foreach(f IN LISTS FILES)
  file(READ ${f} text)
  string(REPLACE "namespace ${FROM} {" "namespace ${TO} {" text "${text}")
  string(REPLACE "::${FROM}::" "::${TO}::" text "${text}")
  file(WRITE ${f} "${text}")
endforeach()
