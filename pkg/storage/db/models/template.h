// Security templates: a named, reusable container configuration (the run
// settings of a container row, high availability and four switches) with
// eight child lists, each in a table of its own keyed by template_id.
#pragma once

#include <string>
#include <vector>

#include "pkg/http-common/container.h"
#include "pkg/http-common/queries.h"
#include "pkg/http-common/template.h"
#include "pkg/storage/db/db.h"
#include "pkg/storage/db/models/cri.h"
#include "pkg/storage/db/models/row.h"
#include "pkg/storage/db/schema.h"

namespace storage::db::models {

struct TemplateEnvironment;
struct TemplateSharedDirectory;
struct TemplateNetwork;
struct TemplateFile;
struct TemplateProc;
struct TemplateNetworkWhitelist;
struct TemplateNetworkProcessWhitelist;
struct TemplateVolume;

// Table templates. Deleting a template frees its name; its child rows stay.
struct Template : db::Model, RunSettings, RowMethods<Template> {
  std::string Name;
  std::string Description;
  bool IsHighAvailability = false;
  std::string HaAlertType;
  int64_t HaRestartNumber = 0;
  int64_t HaRestartTimeInterval = 0;
  bool Debug = false;
  bool ProcessMode = false;
  bool KeyFile = false;
  bool NetworkProcessMode = false;

  static inline const std::vector<std::string> kFreedKeys = {"name"};
  static const db::Table<Template>& Schema();

  struct Page {
    std::vector<Template> items;
    int64_t total = 0;  // every live template, whatever the filters
  };
  Expected<Page> List(db::Executor& ex, const http_common::Queries& q) const;
  Status GetByName(db::Executor& ex);
  // Writes only the given columns of this template's live row, so that
  // changes of different settings at once do not undo each other.
  Status UpdateFields(db::Executor& ex, const std::vector<std::pair<std::string, db::Value>>& sets) const;

  // Child lists of the template with the given id. The forms without id
  // leave the items' ids empty, for the template export.
  Expected<std::vector<http_common::Env>> ListEnvs(db::Executor& ex, uint64_t template_id) const;
  Expected<std::vector<http_common::Env>> ListEnvsWithoutID(db::Executor& ex, uint64_t template_id) const;
  Status CreateEnvs(db::Executor& ex, std::vector<TemplateEnvironment>& rows) const;
  Expected<std::vector<http_common::ShareDirectoryItem>> ListSharedDirectories(db::Executor& ex,
                                                                               uint64_t template_id) const;
  Expected<std::vector<http_common::ShareDirectoryItem>> ListSharedDirectoriesWithoutID(db::Executor& ex,
                                                                                        uint64_t template_id) const;
  Status CreateSharedDirectories(db::Executor& ex, std::vector<TemplateSharedDirectory>& rows) const;
  Expected<std::vector<http_common::NetworkItem>> ListNetworks(db::Executor& ex, uint64_t template_id) const;
  Expected<std::vector<http_common::NetworkItem>> ListNetworksWithoutID(db::Executor& ex, uint64_t template_id) const;
  // Live networks of this template; 0 when the count fails.
  int64_t GetNetworkCount(db::Executor& ex) const;
  Status CreateNetworks(db::Executor& ex, std::vector<TemplateNetwork>& rows) const;
  Expected<std::vector<http_common::KeyFileItem>> ListKeyFiles(db::Executor& ex, uint64_t template_id) const;
  Expected<std::vector<http_common::KeyFileItem>> ListKeyFilesWithoutID(db::Executor& ex, uint64_t template_id) const;
  Status CreateKeyFiles(db::Executor& ex, std::vector<TemplateFile>& rows) const;
  Expected<std::vector<http_common::ProcessItem>> ListProcesses(db::Executor& ex, uint64_t template_id) const;
  Expected<std::vector<http_common::ProcessItem>> ListProcessesWithoutID(db::Executor& ex, uint64_t template_id) const;
  Status CreateProcesses(db::Executor& ex, std::vector<TemplateProc>& rows) const;
  Expected<std::vector<TemplateNetworkWhitelist>> ListNetworkWhiteList(db::Executor& ex, uint64_t template_id) const;
  Status CreateNetworkWhiteList(db::Executor& ex, std::vector<TemplateNetworkWhitelist>& rows) const;
  // The id as decimal text.
  Expected<std::vector<http_common::ContainerNetworkProcessWhitelist>> ListNetworkProcessWhiteList(
      db::Executor& ex, uint64_t template_id) const;
  Expected<std::vector<http_common::ContainerNetworkProcessWhitelist>> ListNetworkProcessWhiteListWithoutId(
      db::Executor& ex, uint64_t template_id) const;
  Status CreateNetworkProcessWhiteList(db::Executor& ex, std::vector<TemplateNetworkProcessWhitelist>& rows) const;
  // Volumes of this template.
  Expected<std::vector<TemplateVolume>> GetTemplateVolumes(db::Executor& ex) const;
  Expected<std::vector<http_common::TemplateVolumeItem>> ListVolumesWithoutID(db::Executor& ex,
                                                                              uint64_t template_id) const;
  // Live volumes of this template; 0 when the count fails.
  int64_t GetDiskCount(db::Executor& ex) const;
  Status CreateVolumes(db::Executor& ex, std::vector<TemplateVolume>& rows) const;
};

// What every child row has besides the base record: its template.
struct TemplateChild : db::Model {
  uint64_t TemplateID = 0;
};

// The live child row with the record's id, when it belongs to the record's
// template; "record not found" otherwise. For the eight child records.
template <class R>
Status GetOfTemplate(db::Executor& ex, R& row);

// Table template_environments. Deletion only marks the row.
struct TemplateEnvironment : TemplateChild, RowMethods<TemplateEnvironment> {
  std::string Key;
  std::string Value;

  static const db::Table<TemplateEnvironment>& Schema();
  // Key and value from the record; empty ones leave the stored values.
  Status Update(db::Executor& ex) const;
};

// Table template_shared_directories. Deletion only marks the row.
struct TemplateSharedDirectory : TemplateChild, RowMethods<TemplateSharedDirectory> {
  std::string Source;  // on the node
  std::string Target;  // in the container
  bool Readonly = false;

  static const db::Table<TemplateSharedDirectory>& Schema();
  // Writes all three, empty values included.
  Status Update(db::Executor& ex) const;
};

// Table template_networks, unique by name and by address within a template;
// deletion frees both.
struct TemplateNetwork : TemplateChild, RowMethods<TemplateNetwork> {
  std::string Name;
  std::string IP;
  std::string Netmask;
  std::string Gateway;
  std::string Mac;
  std::string PlatformNetwork;

  static inline const std::vector<std::string> kFreedKeys = {"name", "ip"};
  static const db::Table<TemplateNetwork>& Schema();
  // Writes all six, empty values included.
  Status Update(db::Executor& ex) const;
};

// Table template_files: protected key files, unique by path.
struct TemplateFile : TemplateChild, RowMethods<TemplateFile> {
  std::string AbsolutePath;
  bool DeleteProtection = false;
  bool ModifyProtection = false;

  static inline const std::vector<std::string> kFreedKeys = {"absolute_path"};
  static const db::Table<TemplateFile>& Schema();
};

// Table template_procs: the process whitelist, unique by path.
struct TemplateProc : TemplateChild, RowMethods<TemplateProc> {
  std::string AbsolutePath;

  static inline const std::vector<std::string> kFreedKeys = {"absolute_path"};
  static const db::Table<TemplateProc>& Schema();
};

// Table template_network_whitelists, unique by cidr, port and protocol.
struct TemplateNetworkWhitelist : TemplateChild, RowMethods<TemplateNetworkWhitelist> {
  std::string CIDR;
  int64_t Port = 0;
  std::string Protocol;

  static inline const std::vector<std::string> kFreedKeys = {"cidr"};
  static const db::Table<TemplateNetworkWhitelist>& Schema();
};

// Table template_network_process_whitelists, unique by path.
struct TemplateNetworkProcessWhitelist : TemplateChild, RowMethods<TemplateNetworkProcessWhitelist> {
  std::string ProcessPath;

  static inline const std::vector<std::string> kFreedKeys = {"process_path"};
  static const db::Table<TemplateNetworkProcessWhitelist>& Schema();
};

// Table template_volumes, unique by name. A new template has a root volume
// named "-" mounted at "/".
struct TemplateVolume : TemplateChild, RowMethods<TemplateVolume> {
  std::string Name;
  std::string Desc;
  int64_t Size = 0;      // GB
  std::string Endpoint;  // mount point in the container

  static inline const std::vector<std::string> kFreedKeys = {"name"};
  static const db::Table<TemplateVolume>& Schema();
};

}  // namespace storage::db::models
