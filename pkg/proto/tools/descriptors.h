// What the protocol's build tools share: reading one schema file's
// descriptor set and spelling its names as the generated C++ code does.
#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>

namespace prototools {

namespace pb = google::protobuf;

// protoc 3.21 writes a package named after one of these words into a C++
// namespace unchanged, which does not compile; the build renames those
// namespaces with a trailing underscore, and so do we.
inline const std::set<std::string> kRenamedPackages = {"export"};

// "::node", "::export_".
inline std::string Namespace(const std::string& package) {
  std::string out;
  std::string part;
  std::istringstream in(package);
  while (std::getline(in, part, '.')) {
    if (kRenamedPackages.count(part)) part += "_";
    out += "::" + part;
  }
  return out;
}

inline std::string CppType(const pb::Descriptor* d) {
  const std::string& pkg = d->file()->package();
  std::string rest = d->full_name().substr(pkg.empty() ? 0 : pkg.size() + 1);
  for (char& c : rest) {
    if (c == '.') c = '_';  // nested messages are Outer_Inner in C++
  }
  return Namespace(pkg) + "::" + rest;
}

// The one file of protoc's --descriptor_set_out, built in `pool`; nullptr
// (with a message on standard error) when it cannot be read.
inline const pb::FileDescriptor* LoadFile(const char* tool, const std::string& path, pb::DescriptorPool& pool) {
  pb::FileDescriptorSet set;
  std::ifstream in(path, std::ios::binary);
  if (!in || !set.ParseFromIstream(&in)) {
    std::cerr << tool << ": cannot read descriptor set " << path << "\n";
    return nullptr;
  }
  const pb::FileDescriptor* file = nullptr;
  for (const auto& proto : set.file()) {
    file = pool.BuildFile(proto);
    if (file == nullptr) {
      std::cerr << tool << ": invalid schema " << proto.name() << "\n";
      return nullptr;
    }
  }
  if (file == nullptr) std::cerr << tool << ": empty descriptor set\n";
  return file;
}

// Writes `text` to `path`; false (with a message) when that fails.
inline bool WriteFile(const char* tool, const std::string& path, const std::string& text) {
  std::ofstream dst(path, std::ios::binary | std::ios::trunc);
  dst << text;
  if (!dst.flush()) {
    std::cerr << tool << ": cannot write " << path << "\n";
    return false;
  }
  return true;
}

// Every call of the file must be unary: the protocol has no streams.
inline bool AllUnary(const char* tool, const pb::FileDescriptor* file) {
  for (int s = 0; s < file->service_count(); ++s) {
    for (int m = 0; m < file->service(s)->method_count(); ++m) {
      const pb::MethodDescriptor* method = file->service(s)->method(m);
      if (method->client_streaming() || method->server_streaming()) {
        std::cerr << tool << ": streaming call " << method->full_name() << " is not supported\n";
        return false;
      }
    }
  }
  return true;
}

}  // namespace prototools
