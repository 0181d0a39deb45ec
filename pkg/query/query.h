// List queries: the URL query of a list request becomes paging and
// filters, and both are applied to a statement on one table. Filters name
// columns only from the table's own, non-secret columns; values are always
// bound.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "pkg/config/config.h"
#include "pkg/http-common/queries.h"
#include "pkg/storage/db/crud.h"
#include "pkg/storage/db/statement.h"

namespace query {

// The URL query as the web layer parsed it: (name, value) pairs in order; a
// name may repeat.
using Params = std::vector<std::pair<std::string, std::string>>;

// "page" (1 when missing, not a number or not positive), "page_size"
// (`DefaultPageSize` when missing, not a number or not positive, at most
// `MaxPageSize`), "polling" dropped, every other name a filter with its
// first value.
http_common::Queries GetQuery(const Params& url_query, const config::PageSection& page = config::Config.Page);

// GetQuery, then each filter whose name has a non-empty entry in `rename`
// is stored under that entry instead.
http_common::Queries ConvertQuery(const Params& url_query, const std::map<std::string, std::string>& rename,
                                  const config::PageSection& page = config::Config.Page);

// Skips (page - 1) × page size rows and reads at most page size; no paging
// when the page size is 0 or less.
void SetDBLimitOffset(storage::db::Statement& s, const http_common::Pager& pager);

// "start_at"/"end_at" bound created_at, "readed" is readed = (value is
// exactly "true"), "container_name" is name LIKE %value%, "with_nets" is
// ignored, and any other name that is a filterable column of the table is
// column = value; other names are ignored. Ordered by id descending unless a
// "desc" filter is present.
void SetDBWhereCondition(storage::db::Statement& s, const http_common::Query& filters);
void SetDBCondition(storage::db::Statement& s, const http_common::Queries& q);

// The same for the alert lists: "asc" and "alert_time" are no conditions,
// and rows are ordered by created_at, ascending with an "asc" filter.
void SetDBWhereConditionAlert(storage::db::Statement& s, const http_common::Query& filters);
void SetDBConditionAlert(storage::db::Statement& s, const http_common::Queries& q);

// A name the filters of a list act on, for the REST description: the kind
// of its value and what it does, in the API's own words.
struct FilterDoc {
  enum class Type { kText, kInteger, kBoolean };
  std::string name;
  Type type = Type::kText;
  std::string description;
};
// The names SetDBWhereCondition (or with `alerts`, SetDBWhereConditionAlert)
// acts on for `table`: the special filters that apply to it, then its
// filterable columns in declaration order. Any other name is ignored.
std::vector<FilterDoc> Filters(const storage::db::TableDef& table, bool alerts = false);

// The list methods of the tables: the statement's rows with the filters,
// order and paging of `q`, read into T.
template <class T>
errcode::Expected<std::vector<T>> List(storage::db::Executor& ex, storage::db::Statement s,
                                       const http_common::Queries& q, const storage::db::Fields<T>& fields) {
  SetDBCondition(s, q);
  return storage::db::Find(ex, s, fields);
}
template <class R>
errcode::Expected<std::vector<R>> List(storage::db::Executor& ex, storage::db::Statement s,
                                       const http_common::Queries& q) {
  return List(ex, std::move(s), q, R::Schema().fields());
}

// The count methods: the statement's rows that pass the filters, unpaged.
errcode::Expected<int64_t> Count(storage::db::Executor& ex, storage::db::Statement s,
                                 const http_common::Query& filters);

}  // namespace query
