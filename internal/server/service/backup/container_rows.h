// The rows a container's settings become when they come from a list of
// the same shape: a backup's configuration on restore, or a template's
// lists when it is applied. Each row belongs to `cri` (its node, name,
// database id and Docker id as the row's table keys it).
#pragma once

#include <string>
#include <vector>

#include "pkg/storage/db/models/container.h"
#include "pkg/storage/db/models/cri.h"

namespace server::service::backup {

// Turns lists of settings items into database rows for one container, one function per table, and
// leaves the insert to the caller. Each is a template over the item type, so any type with the
// fields that are read will do. Two keys are in use: process, key file and network process rows
// copy cri.ContainerID with the node and name, while environment and shared directory rows copy
// cri.ID. Order is kept, duplicates pass through, and an empty list gives an empty vector.
template <class From>
std::vector<storage::db::models::ContainerProc> ProcRows(const storage::db::models::Cri& cri,
                                                         const std::vector<From>& from) {
  std::vector<storage::db::models::ContainerProc> rows;
  for (const auto& p : from) {
    storage::db::models::ContainerProc r;
    r.ContainerID = cri.ContainerID;
    r.NodeID = cri.NodeID;
    r.Name = cri.Name;
    r.AbsolutePath = p.AbsolutePath;
    rows.push_back(std::move(r));
  }
  return rows;
}

// Both protection flags are copied as they come, so an item with neither set still gives a row.
template <class From>
std::vector<storage::db::models::ContainerFile> KeyFileRows(const storage::db::models::Cri& cri,
                                                            const std::vector<From>& from) {
  std::vector<storage::db::models::ContainerFile> rows;
  for (const auto& f : from) {
    storage::db::models::ContainerFile r;
    r.ContainerID = cri.ContainerID;
    r.NodeID = cri.NodeID;
    r.Name = cri.Name;
    r.AbsolutePath = f.AbsolutePath;
    r.DeleteProtection = f.DeleteProtection;
    r.ModifyProtection = f.ModifyProtection;
    rows.push_back(std::move(r));
  }
  return rows;
}

// Without "UUID": the container keeps its own.
template <class From>
std::vector<storage::db::models::CriEnvironment> EnvRows(const storage::db::models::Cri& cri,
                                                         const std::vector<From>& from) {
  std::vector<storage::db::models::CriEnvironment> rows;
  for (const auto& e : from) {
    // The match is exact: a list with "UUID" and "PATH" gives one row, for "PATH", while a key
    // "uuid" would pass.
    if (e.Key == "UUID") continue;
    storage::db::models::CriEnvironment r;
    // cri.ID is the database id, so cri must have been stored or read before the call, or the rows
    // would point at no container.
    r.ContainerID = cri.ID;
    r.Key = e.Key;
    r.Value = e.Value;
    rows.push_back(std::move(r));
  }
  return rows;
}

// Keyed by cri.ID alone, as in EnvRows; the node and name are not stored in these rows.
template <class From>
std::vector<storage::db::models::CriSharedDirectory> SharedDirectoryRows(const storage::db::models::Cri& cri,
                                                                         const std::vector<From>& from) {
  std::vector<storage::db::models::CriSharedDirectory> rows;
  for (const auto& d : from) {
    storage::db::models::CriSharedDirectory r;
    r.ContainerID = cri.ID;
    r.Source = d.Source;
    r.Target = d.Target;
    r.Readonly = d.Readonly;
    rows.push_back(std::move(r));
  }
  return rows;
}

// The container's name goes into ContainerName here, where ProcRows and KeyFileRows fill Name.
template <class From>
std::vector<storage::db::models::ContainerNetworkProcessWhitelistItem> NetworkProcessRows(
    const storage::db::models::Cri& cri, const std::vector<From>& from) {
  std::vector<storage::db::models::ContainerNetworkProcessWhitelistItem> rows;
  for (const auto& p : from) {
    storage::db::models::ContainerNetworkProcessWhitelistItem r;
    r.NodeID = cri.NodeID;
    r.ContainerName = cri.Name;
    r.ProcessPath = p.ProcessPath;
    r.ContainerID = cri.ContainerID;
    rows.push_back(std::move(r));
  }
  return rows;
}

}  // namespace server::service::backup
