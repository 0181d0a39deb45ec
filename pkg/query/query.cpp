/*
 * Turns the URL parameters of a list request into paging and filters, and applies these to a
 * database statement. GetQuery separates the two, and ConvertQuery also renames filters. The SetDB
 * functions then change the statement they are given: each filter is tried first as a special
 * name, then as a column of the table, and order and limit follow. Filters describes the same
 * rules in words, so a change to the conditions or the ordering needs a matching change there.
 */
#include "pkg/query/query.h"

#include <climits>
#include <set>

#include "pkg/utils/utils.h"

namespace query {

namespace {

// Clamps instead of casting, because a plain cast could wrap: 4294967297 would become 1, while
// here it becomes INT_MAX.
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
  // When the table lacks the column, the branches below add nothing but still count the name as
  // handled, so it is not tried again as a column.
  auto has = [&s](std::string_view column) { return s.table().Filterable(column); };
  if (name == "start_at") {
    if (has("created_at")) s.Where("`created_at` >= ?", {value});
  } else if (name == "end_at") {
    if (has("created_at")) s.Where("`created_at` <= ?", {value});
  } else if (name == "readed") {
    if (has("readed")) s.Where("`readed` = ?", {value == "true"});
  } else if (name == "container_name") {
    // The wildcards go into the bound value, not into the SQL text.
    if (has("name")) s.Where("`name` LIKE ?", {"%" + value + "%"});
  } else if (name == "with_nets") {
    // not a condition
  } else {
    // Tells the caller to try the name as a plain column.
    return false;
  }
  return true;
}

// The name becomes part of the condition itself, unlike the value, so the check must come before
// Eq. Names that fail it are dropped without an error.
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
    // Applies to the paging names too: "page=2&page=5" gives page 2.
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
  // Zero here means that the parameter was absent, since a given page is at least 1 by now.
  if (q.pager->Page == 0) q.pager->Page = 1;
  // Also covers a maximum of 0: a page_size of 20 is cut to min(20, 0) = 0 and then takes the
  // default. If the default is 0 as well, the size stays 0 and the list is not paged.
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
    // An empty target keeps the old name. If two filters end up under one name, the one visited
    // later replaces the other.
    renamed[it != rename.end() && !it->second.empty() ? it->second : name] = value;
  }
  q.query = std::move(renamed);
  return q;
}

void SetDBLimitOffset(storage::db::Statement& s, const http_common::Pager& pager) {
  // Widened before multiplying, as a large page times a large size overflows int. Page 3 of size
  // 10 skips 20 rows; page 0 or below starts at the first row.
  int64_t offset = pager.Page > 0 ? int64_t{pager.PageSize} * (pager.Page - 1) : 0;
  if (offset < 0 || pager.PageSize <= 0) return;
  s.Offset(offset).Limit(pager.PageSize);
}

void SetDBWhereCondition(storage::db::Statement& s, const http_common::Query& filters) {
  for (const auto& [name, value] : filters)
    if (!CommonCondition(s, name, value)) ColumnCondition(s, name, value);
  // The mere presence of "desc" drops the default order, whatever its value. If the table has such
  // a filterable column, the loop above has also matched on it.
  if (!filters.count("desc")) s.Order("`id` DESC");
}

void SetDBCondition(storage::db::Statement& s, const http_common::Queries& q) {
  SetDBWhereCondition(s, q.query);
  if (q.pager) SetDBLimitOffset(s, *q.pager);
}

void SetDBWhereConditionAlert(storage::db::Statement& s, const http_common::Query& filters) {
  for (const auto& [name, value] : filters) {
    // Skipped before both lookups, so neither name can turn into an equality on a column.
    if (name == "asc" || name == "alert_time") continue;
    if (!CommonCondition(s, name, value)) ColumnCondition(s, name, value);
  }
  // Only the presence of "asc" matters; its value is not read.
  s.Order(filters.count("asc") ? "`created_at` ASC" : "`created_at` DESC");
}

void SetDBConditionAlert(storage::db::Statement& s, const http_common::Queries& q) {
  SetDBWhereConditionAlert(s, q.query);
  if (q.pager) SetDBLimitOffset(s, *q.pager);
}

std::vector<FilterDoc> Filters(const storage::db::TableDef& table, bool alerts) {
  using T = FilterDoc::Type;
  using storage::db::Kind;
  std::vector<FilterDoc> out;
  // The special names, as CommonCondition reads them.
  if (table.Filterable("created_at")) {
    out.push_back({"start_at", T::kText, "创建时间下限，只列出此时间及之后创建的记录"});
    out.push_back({"end_at", T::kText, "创建时间上限，只列出此时间及之前创建的记录"});
  }
  if (table.Filterable("readed"))
    out.push_back({"readed", T::kBoolean, "为 true 时只列出已读记录，其他值只列出未读记录"});
  if (table.Filterable("name")) out.push_back({"container_name", T::kText, "名称包含此文本的记录"});
  if (alerts)
    out.push_back({"asc", T::kText, "给出时按创建时间升序排列（缺省为降序）"});
  else if (table.Filterable("desc"))
    out.push_back({"desc", T::kText, "按描述筛选，取值相等的记录；给出时也不再按 ID 降序排列"});
  else
    out.push_back({"desc", T::kText, "给出时不再按 ID 降序排列"});
  // Fixed before the columns are appended, so the lookup below compares against the special names
  // alone.
  const size_t specials = out.size();
  auto special = [&](const std::string& name) {
    for (size_t i = 0; i < specials; ++i)
      if (out[i].name == name) return true;
    return false;
  };
  for (const auto& c : table.columns) {
    // A special name is that condition, never the column's equality.
    if (!table.Filterable(c.name) || special(c.name) || c.name == "with_nets") continue;
    // Kinds without a case below are described as text.
    T type = T::kText;
    switch (c.type.kind) {
      case Kind::kBigInt:
      case Kind::kUBigInt:
      case Kind::kUInt:
      case Kind::kUTinyInt:
        type = T::kInteger;
        break;
      case Kind::kBool:
        type = T::kBoolean;
        break;
      default:
        break;
    }
    std::string what = c.opts.comment.empty() ? "列 " + c.name : c.opts.comment;
    out.push_back({c.name, type, "按" + what + "筛选，取值相等的记录"});
  }
  return out;
}

// The statement is a copy, so the caller's own stays free of these conditions. No limit is set,
// which makes the result the total over all pages.
errcode::Expected<int64_t> Count(storage::db::Executor& ex, storage::db::Statement s,
                                 const http_common::Query& filters) {
  SetDBWhereCondition(s, filters);
  return storage::db::Count(ex, s);
}

}  // namespace query
