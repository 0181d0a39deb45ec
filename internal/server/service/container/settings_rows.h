// The reads and writes the settings operations share beyond record.h: a
// child row that must be the container's, and a write of some of the
// container's columns. Private to the settings sources.
#pragma once

#include <cstdint>
#include <string>

#include "internal/server/service/container/record.h"
#include "pkg/errcode/status.h"
#include "pkg/storage/db/db.h"
#include "pkg/storage/db/models/container.h"
#include "pkg/storage/db/models/cri.h"
#include "pkg/storage/db/statement.h"

namespace server::service::container {

// A row that exists but belongs to another container answers as a row that
// does not exist, so ids cannot be probed across containers.
inline errcode::Status NoSuchRow() { return errcode::NotFound; }

// Writes only the listed columns of the container's record (and its update
// time), so that what a run writes meanwhile survives.
inline errcode::Status SetContainerColumns(storage::db::DB& db, uint64_t node_id, const std::string& name,
                                           const std::vector<std::pair<std::string, storage::db::Value>>& sets) {
  auto c = LoadContainer(db, node_id, name);
  if (!c) return c.Err();
  return storage::db::UpdateColumns(db, storage::db::Statement::Of<storage::db::models::Cri>().ById(c->ID), sets).Err();
}

// An environment or shared-directory row (keyed by the container's row id)
// of the container named.
template <class Row>
errcode::Expected<Row> ChildOfContainer(storage::db::DB& db, uint64_t node_id, const std::string& name,
                                        uint64_t row_id) {
  auto c = LoadContainer(db, node_id, name);
  if (!c) return c.Err();
  Row row;
  row.ID = row_id;
  if (errcode::Status st = row.Get(db); !st.Ok()) {
    if (st.Is(errcode::ErrorKind::kNotFound)) return NoSuchRow();
    return st;
  }
  if (row.ContainerID != c->ID) return NoSuchRow();
  return row;
}

// A key-file, process or security-mode row (keyed by node and container
// name) of the container named.
template <class Row>
errcode::Status NamedRowOfContainer(storage::db::DB& db, uint64_t node_id, const std::string& name, uint64_t row_id,
                                    Row& row) {
  row.ID = row_id;
  if (errcode::Status st = row.Get(db); !st.Ok()) {
    if (st.Is(errcode::ErrorKind::kNotFound)) return NoSuchRow();
    return st;
  }
  if (row.NodeID != node_id || row.Name != name) return NoSuchRow();
  return {};
}

}  // namespace server::service::container
