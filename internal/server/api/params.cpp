/*
 * Builds the declarations of URL query parameters and finds them by name. ListSpec starts from
 * PagingParams and appends one optional parameter for each filter that query::Filters reports for
 * the table, while PageSpec makes a spec of its own with the caller's default in the description.
 */
#include "internal/server/api/params.h"

#include <stdexcept>

#include "pkg/query/query.h"
#include "pkg/storage/db/schema.h"

namespace server::api {

const QueryParam& QuerySpec::Get(std::string_view name) const {
  for (const auto& p : params)
    if (p.name == name) return p;
  throw std::logic_error("query parameter " + std::string(name) + " is not declared");
}

bool QuerySpec::Has(std::string_view name) const {
  for (const auto& p : params)
    if (p.name == name) return true;
  return false;
}

std::vector<QueryParam> PagingParams() {
  return {
      {"page", ParamType::kInteger, false, "页码，从 1 开始；缺省或不是正数时为 1"},
      {"page_size", ParamType::kInteger, false, "每页条数；缺省或不是正数时为配置的默认条数，最多为配置的上限"},
      {"polling", ParamType::kBoolean, false, "为 true 时是页面的定时刷新，这次查询不记入审计"},
  };
}

QuerySpec PageSpec(int default_size) {
  return {{{"page", ParamType::kInteger, false, "页码，从 1 开始；缺省为 1"},
           {"page_size", ParamType::kInteger, false, "每页条数；缺省为 " + std::to_string(default_size)}}};
}

QuerySpec ListSpec(const storage::db::TableDef& table, bool alerts, const std::map<std::string, std::string>& renamed) {
  // The true marks the spec as a list.
  QuerySpec query_params{PagingParams(), true};
  auto type = [](query::FilterDoc::Type t) {
    switch (t) {
      case query::FilterDoc::Type::kInteger:
        return ParamType::kInteger;
      case query::FilterDoc::Type::kBoolean:
        return ParamType::kBoolean;
      default:
        return ParamType::kString;
    }
  };
  // Filled completely before the second loop, since a renamed filter may stand ahead of the column
  // whose text it borrows.
  std::map<std::string, std::string> described;  // column -> its filter's description
  auto filters = query::Filters(table, alerts);
  for (const auto& f : filters) described[f.name] = f.description;
  for (const auto& f : filters) {
    std::string text = f.description;
    // A renamed filter whose column has no filter keeps its own text; without the count test,
    // operator[] would insert an empty description.
    if (auto it = renamed.find(f.name); it != renamed.end() && described.count(it->second))
      text = described[it->second];
    query_params.params.push_back({f.name, type(f.type), false, std::move(text)});
  }
  return query_params;
}

}  // namespace server::api
