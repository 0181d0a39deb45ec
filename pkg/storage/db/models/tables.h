// Every table of the server's schema, in the order the migration creates
// them.
#pragma once

#include <vector>

#include "pkg/storage/db/schema.h"

namespace storage::db::models {

std::vector<const db::TableDef*> AllTables();

}  // namespace storage::db::models
