/*
 * Stores the base containers of IPC groups and finds them by id, or by node and name, taking the
 * keys from the calling record.
 */
#include "pkg/storage/db/models/ipc.h"

#include "pkg/storage/db/crud.h"

namespace storage::db::models {

const db::Table<Ipc>& Ipc::Schema() {
  // The unique key leaves out the deletion time, so a deleted row still blocks its name on that
  // node.
  static const auto t = db::Table<Ipc>("ipcs")
                            .Base()
                            .Col(&Ipc::NodeID, "node_id", db::Varchar(64))
                            .Col(&Ipc::Name, "name", db::Varchar(64))
                            .Col(&Ipc::ContainerID, "container_id", db::LongText())
                            .Unique("nodeid_name", {"node_id", "name"});
  return t;
}

Status Ipc::Create(db::Executor& ex) { return db::Create(ex, *this); }

Status Ipc::GetByID(db::Executor& ex) { return db::First(ex, db::Statement::Of<Ipc>().Eq("id", ID), *this); }

Status Ipc::GetByNameAndNodeID(db::Executor& ex) {
  return db::First(ex, db::Statement::Of<Ipc>().Eq("node_id", NodeID).Eq("name", Name), *this);
}

// Only the id is selected, into a local, so the calling record stays as it was.
Expected<uint64_t> Ipc::GetIDByNameAndNodeID(db::Executor& ex) const {
  Ipc found;
  if (Status st = db::First(ex, db::Statement::Of<Ipc>().Select({"id"}).Eq("node_id", NodeID).Eq("name", Name), found);
      !st.Ok())
    return st;
  return found.ID;
}

Expected<std::string> Ipc::GetNameByID(db::Executor& ex) const {
  Ipc found;
  if (Status st = db::First(ex, db::Statement::Of<Ipc>().Select({"name"}).Eq("id", ID), found); !st.Ok()) return st;
  return found.Name;
}

Expected<std::vector<Ipc>> Ipc::ListIpcByNodeID(db::Executor& ex) const {
  return db::Find<Ipc>(ex, db::Statement::Of<Ipc>().Eq("node_id", NodeID));
}

// Deleted rows must be counted, because the unique key counts them too; otherwise a name reported
// as free could still fail in Create.
Expected<bool> Ipc::NameTaken(db::Executor& ex) const {
  auto n = db::Count(ex, db::Statement::Of<Ipc>().Unscoped().Eq("node_id", NodeID).Eq("name", Name));
  if (!n) return n.Err();
  return *n > 0;
}

Status Ipc::Delete(db::Executor& ex) const { return db::SoftDelete(ex, db::Statement::Of<Ipc>().ById(ID)).Err(); }

}  // namespace storage::db::models
