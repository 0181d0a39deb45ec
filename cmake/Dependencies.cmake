find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(CLI11 REQUIRED)
find_package(CURL REQUIRED)
# gzip of rotated log files.
find_package(ZLIB REQUIRED)

pkg_check_modules(YAMLCPP REQUIRED IMPORTED_TARGET yaml-cpp)
pkg_check_modules(LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)
pkg_check_modules(UUID REQUIRED IMPORTED_TARGET uuid)
# The slide captcha's pictures.
pkg_check_modules(LIBJPEG REQUIRED IMPORTED_TARGET libjpeg)
pkg_check_modules(LIBPNG REQUIRED IMPORTED_TARGET libpng)

if(PELARIX_TESTS)
  find_package(GTest REQUIRED)
endif()
if(PELARIX_BENCH)
  find_package(benchmark REQUIRED)
endif()
pkg_check_modules(MARIADB REQUIRED IMPORTED_TARGET libmariadb)

# gRPC and protobuf, and the code generators of the protocol.
pkg_check_modules(GRPCPP REQUIRED IMPORTED_TARGET grpc++)
pkg_check_modules(PROTOBUF REQUIRED IMPORTED_TARGET protobuf)
find_program(PELARIX_PROTOC protoc REQUIRED)
find_program(PELARIX_GRPC_CPP_PLUGIN grpc_cpp_plugin REQUIRED)
# Server reflection for the agent's RPC server, and TOML for its configuration.
find_library(GRPCPP_REFLECTION_LIBRARY grpc++_reflection REQUIRED)
find_package(cpptoml REQUIRED)
