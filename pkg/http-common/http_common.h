// Request and reply records of the web API shared across areas, and the
// enumerations several subsystems store and show.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

namespace http_common {

// Paging of a list request, also embedded in list replies.
struct Pager {
  int Page = 0;          // "page", from 1
  int PageSize = 0;      // "page_size"
  int64_t TotalRows = 0; // "total_rows", filled by the list's caller
};

// Filter name to value.
using Query = std::map<std::string, std::string>;

// One list request.
struct Queries {
  std::shared_ptr<Pager> pager = std::make_shared<Pager>();
  Query query;
};

// A user's role, as login tokens carry it: "admin", "securitor", "auditor"
// or "user".
using Role = std::string;

// The version answer.
struct Version {
  std::string PlatformVersion;          // "platform_version"
  std::string ContainerRuntimeVersion;  // "container_runtime_version"
};
void to_json(nlohmann::ordered_json& j, const Version& v);

}  // namespace http_common
