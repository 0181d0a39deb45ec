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
  int Page = 0;
  int PageSize = 0;
  int64_t TotalRows = 0;  // filled by the list's caller

  // A list reply writes these keys beside its items.
  template <class V>
  void Visit(V& v) {
    v("page", Page);  // from 1
    v("page_size", PageSize);
    v("total_rows", TotalRows);
  }
};

// Filter name to value.
using Query = std::map<std::string, std::string>;

// One list request.
struct Queries {
  std::shared_ptr<Pager> pager = std::make_shared<Pager>();
  Query query;
};

}  // namespace http_common
