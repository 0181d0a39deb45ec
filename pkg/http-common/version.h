// The version answer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pkg/http-common/json_record.h"

namespace http_common {

// The version answer.
struct Version {
  std::string PlatformVersion;
  std::string ContainerRuntimeVersion;

  template <class V>
  void Visit(V& v) {
    v("platform_version", PlatformVersion);
    v("container_runtime_version", ContainerRuntimeVersion);
  }
};

}  // namespace http_common
