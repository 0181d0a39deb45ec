// What a handler reads of the URL query, declared once. The handler reads
// every value through its declaration (Call::Query, Call::ListQuery), and
// the REST description lists the same declaration as the operation's query
// parameters, so the two cannot part.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace storage::db {
struct TableDef;
}  // namespace storage::db

namespace server::api {

enum class ParamType : uint8_t { kString, kInteger, kBoolean };

// One URL query parameter.
struct QueryParam {
  std::string name;
  ParamType type = ParamType::kString;
  bool required = false;
  std::string description;  // the API's own words, for the REST description
};

// The query parameters of one operation.
struct QuerySpec {
  std::vector<QueryParam> params;
  // A list: the handler reads the whole query as paging and filters.
  bool list = false;

  // The declared parameter; a name not declared is a programming error
  // (std::logic_error).
  const QueryParam& Get(std::string_view name) const;
  bool Has(std::string_view name) const;
};

// "page", "page_size" and "polling", as every list reads them.
std::vector<QueryParam> PagingParams();

// "page" and "page_size" of the lists paged by their services: page 1 and
// `default_size` rows when absent.
QuerySpec PageSpec(int default_size);

// The query of a list over `table`: the paging parameters, then each filter
// the list conditions apply to that table (`alerts`: the alert lists'
// conditions), with `renamed` filters (the URL's name to the column it
// filters) described as their columns.
QuerySpec ListSpec(const storage::db::TableDef& table, bool alerts = false,
                   const std::map<std::string, std::string>& renamed = {});

}  // namespace server::api
