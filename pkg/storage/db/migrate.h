// Migration: creates the tables, columns and indexes that are missing, in
// the order given, and gives a text column its declared type (a column made
// too small grows; one that would cut a stored value fails). Nothing is
// ever dropped, so running it again on a migrated schema does nothing.
#pragma once

#include <vector>

#include "pkg/storage/db/executor.h"
#include "pkg/storage/db/schema.h"

namespace storage::db {

Expected<bool> HasTable(Executor& ex, const std::string& table);
Status MigrateTable(Executor& ex, const TableDef& t);
Status Migrate(Executor& ex, const std::vector<const TableDef*>& tables);

}  // namespace storage::db
