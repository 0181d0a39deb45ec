// Records of the backup and restore routes.
#pragma once

#include <string>
#include <vector>

#include "pkg/http-common/json_record.h"

namespace http_common {

// Which parts of a container's configuration a backup stores or a restore
// writes back.
struct ContainerBackupOptions {
  // Every part starts as false, so a part is covered only when its flag is set explicitly.
  bool Network = false;
  bool Environment = false;
  bool ProcessWhitelist = false;
  bool Quota = false;
  bool GraphicalLaunch = false;
  bool NetworkControl = false;
  bool IPC = false;
  // This flag concerns the shared directory settings in the configuration; the flag of the same
  // name in AdvancedBackupOptions concerns the data. The equal keys do not clash because each set
  // is nested under its own key.
  bool SharedDirectory = false;
  // Separate from ProcessWhitelist: setting one does not select the other.
  bool NetworkProcessWhitelist = false;
  bool HighAvailability = false;
  bool KeyFile = false;
  bool Disk = false;
  bool Level = false;

  template <class V>
  void Visit(V& v) {
    v("network", Network);
    v("environment", Environment);
    v("process_whitelist", ProcessWhitelist);
    v("quota", Quota);
    v("graphical_launch", GraphicalLaunch);
    v("network_control", NetworkControl);
    v("ipc", IPC);
    v("shared_directory", SharedDirectory);
    v("network_process_whitelist", NetworkProcessWhitelist);
    v("high_availability", HighAvailability);
    v("key_file", KeyFile);
    v("disk", Disk);
    v("level", Level);
  }
};

// Which data the node saves or restores besides the configuration.
struct AdvancedBackupOptions {
  // Data is chosen independently of configuration, so Volume can be set while Disk in
  // ContainerBackupOptions stays false.
  bool Volume = false;
  bool Image = false;
  bool SharedDirectory = false;

  template <class V>
  void Visit(V& v) {
    v("volume", Volume);
    v("image", Image);
    v("shared_directory", SharedDirectory);
  }
};

// POST /containers/:name/nodes/:node_id/backup and
// POST /nodes/:id/backups/:backup_name/restore.
struct BackupOrRestoreContainerRequest {
  std::string BackupPath;
  std::string BackupName;
  ContainerBackupOptions ContainerOptions;
  AdvancedBackupOptions AdvancedOptions;

  template <class V>
  void Visit(V& v) {
    v("backup_path", BackupPath, "required");
    v("backup_name", BackupName, "required");
    // Neither option set is marked required, unlike the path and name. Flags that are not supplied
    // keep their false defaults.
    v("container_backup_options", ContainerOptions);
    v("advanced_backup_options", AdvancedOptions);
  }
};

// One backup a node holds.
struct BackupContainer {
  std::string BackupName;
  std::string ContainerName;
  std::string ImageName;
  std::string Version;
  std::string BackupPath;
  // Held as text, not as a utils::TimePoint, so this record does not check or convert its format.
  std::string BackupTime;
  ContainerBackupOptions ContainerOptions;
  AdvancedBackupOptions AdvancedOptions;

  template <class V>
  void Visit(V& v) {
    v("backup_name", BackupName);
    v("container_name", ContainerName);
    v("image_name", ImageName);
    v("version", Version);
    v("backup_path", BackupPath);
    v("backup_time", BackupTime);
    // The same option records and keys as in the request, so a listed backup shows its parts in
    // the form a restore request takes.
    v("container_backup_options", ContainerOptions);
    v("advanced_backup_options", AdvancedOptions);
  }
};

// Wraps the backups in an object under "list"; the marker keeps an empty result a list.
struct ListBackupContainerResponse {
  std::vector<BackupContainer> List;

  template <class V>
  void Visit(V& v) {
    v("list", List, kEmptyList);
  }
};

}  // namespace http_common
