#include "pkg/query/query.h"

#include <climits>
#include <set>

#include "pkg/utils/utils.h"

namespace query {

namespace {

int ToInt(const std::string& text) {
  int64_t v = utils::StrTo{text}.MustInt();
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

// The conditions both list kinds share; false when `name` is not one of
// them. Each applies only to a table that has its column: a filter meant for
// another list (such as "readed" of the alerts) is no condition here.
bool CommonCondition(storage::db::Statement& s, const std::string& name, const std::string& value) {
  auto has = [&s](std::string_view column) { return s.table().Filterable(column); };
  if (name == "start_at") {
    if (has("created_at")) s.Where("`created_at` >= ?", {value});
  } else if (name == "end_at") {
    if (has("created_at")) s.Where("`created_at` <= ?", {value});
  } else if (name == "readed") {
    if (has("readed")) s.Where("`readed` = ?", {value == "true"});
  } else if (name == "container_name") {
    if (has("name")) s.Where("`name` LIKE ?", {"%" + value + "%"});
  } else if (name == "with_nets") {
    // not a condition
  } else {
    return false;
  }
  return true;
}

void ColumnCondition(storage::db::Statement& s, const std::string& name, const std::string& value) {
  // Only the table's own columns, and never a secret one: a filter can
  // neither inject SQL nor probe a password digest.
  if (s.table().Filterable(name)) s.Eq(name, value);
}

}  // namespace

http_common::Queries GetQuery(const Params& url_query, const config::PageSection& page) {
  http_common::Queries q;
  std::set<std::string> seen;
  for (const auto& [name, value] : url_query) {
    if (!seen.insert(name).second) continue;  // the first value counts
    if (name == "page") {
      int p = ToInt(value);
      q.pager->Page = p > 0 ? p : 1;
    } else if (name == "page_size") {
      int n = ToInt(value);
      q.pager->PageSize = n > 0 ? std::min(n, page.MaxPageSize) : page.DefaultPageSize;
    } else if (name == "polling") {
      // not a filter
    } else {
      q.query[name] = value;
    }
  }
  if (q.pager->Page == 0) q.pager->Page = 1;
  if (q.pager->PageSize == 0) q.pager->PageSize = page.DefaultPageSize;
  return q;
}

http_common::Queries ConvertQuery(const Params& url_query, const std::map<std::string, std::string>& rename,
                                  const config::PageSection& page) {
  http_common::Queries q = GetQuery(url_query, page);
  if (rename.empty()) return q;
  http_common::Query renamed;
  for (auto& [name, value] : q.query) {
    auto it = rename.find(name);
    renamed[it != rename.end() && !it->second.empty() ? it->second : name] = value;
  }
  q.query = std::move(renamed);
  return q;
}

void SetDBLimitOffset(storage::db::Statement& s, const http_common::Pager& pager) {
  int64_t offset = pager.Page > 0 ? int64_t{pager.PageSize} * (pager.Page - 1) : 0;
  if (offset < 0 || pager.PageSize <= 0) return;
  s.Offset(offset).Limit(pager.PageSize);
}

void SetDBWhereCondition(storage::db::Statement& s, const http_common::Query& filters) {
  for (const auto& [name, value] : filters)
    if (!CommonCondition(s, name, value)) ColumnCondition(s, name, value);
  if (!filters.count("desc")) s.Order("`id` DESC");
}

void SetDBCondition(storage::db::Statement& s, const http_common::Queries& q) {
  SetDBWhereCondition(s, q.query);
  if (q.pager) SetDBLimitOffset(s, *q.pager);
}

void SetDBWhereConditionAlert(storage::db::Statement& s, const http_common::Query& filters) {
  for (const auto& [name, value] : filters) {
    if (name == "asc" || name == "alert_time") continue;
    if (!CommonCondition(s, name, value)) ColumnCondition(s, name, value);
  }
  s.Order(filters.count("asc") ? "`created_at` ASC" : "`created_at` DESC");
}

void SetDBConditionAlert(storage::db::Statement& s, const http_common::Queries& q) {
  SetDBWhereConditionAlert(s, q.query);
  if (q.pager) SetDBLimitOffset(s, *q.pager);
}

errcode::Expected<int64_t> Count(storage::db::Executor& ex, storage::db::Statement s,
                                 const http_common::Query& filters) {
  SetDBWhereCondition(s, filters);
  return storage::db::Count(ex, s);
}

}  // namespace query
