// Paging and filters of a list request, built from a URL by pkg/query.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <map>
#include <memory>

namespace http_common {

// Paging of a list request, also embedded in list replies.
struct Pager {
  int Page = 0;           // "page", from 1
  int PageSize = 0;       // "page_size"
  int64_t TotalRows = 0;  // "total_rows", filled by the list's caller
};

// Filter name to value.
using Query = std::map<std::string, std::string>;

// One list request.
struct Queries {
  std::shared_ptr<Pager> pager = std::make_shared<Pager>();
  Query query;
};

}  // namespace http_common
