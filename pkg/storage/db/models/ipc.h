// IPC groups (base containers) of hosts.
#pragma once

#include <string>
#include <vector>

#include "pkg/storage/db/db.h"
#include "pkg/storage/db/schema.h"

namespace storage::db::models {

using errcode::Expected;
using errcode::Status;

// Table ipcs. A deleted row keeps its name, which stays taken on its node.
struct Ipc : db::Model {
  std::string NodeID;  // the node's id in decimal
  std::string Name;
  std::string ContainerID;  // Docker id of the base container

  static const db::Table<Ipc>& Schema();

  Status Create(db::Executor& ex);
  Status GetByID(db::Executor& ex);
  Status GetByNameAndNodeID(db::Executor& ex);
  Expected<uint64_t> GetIDByNameAndNodeID(db::Executor& ex) const;
  Expected<std::string> GetNameByID(db::Executor& ex) const;
  Expected<std::vector<Ipc>> ListIpcByNodeID(db::Executor& ex) const;
  // Whether the node has a row of the name, deleted rows included (their
  // names stay taken).
  Expected<bool> NameTaken(db::Executor& ex) const;
  Status Delete(db::Executor& ex) const;
};

}  // namespace storage::db::models
