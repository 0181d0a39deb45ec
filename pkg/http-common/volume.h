// Records of the container volume routes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pkg/http-common/container.h"
#include "pkg/http-common/json_record.h"

namespace http_common {

inline const VolumeStatus VolumeStatusPending = "pending";
inline const VolumeStatus VolumeStatusAvailable = "available";
inline const VolumeStatus VolumeStatusInuse = "inuse";
inline const VolumeStatus VolumeStatusResizing = "resizing";
inline const VolumeStatus VolumeStatusDeleting = "deleting";
inline const VolumeStatus VolumeStatusError = "error";
inline const VolumeStatus VolumeStatusDeleted = "deleted";

// POST /containers/:name/nodes/:node_id/volumes. Size and endpoint are
// checked by the handler, which names them in its own answer.
struct CreateContainerVolumeRequest {
  std::string Name;
  std::string Desc;
  int64_t Size = 0;  // GiB
  std::string Endpoint;

  template <class V>
  void Visit(V& v) {
    v("volume_name", Name, "required");
    v("desc", Desc, "max=64");
    v("size", Size);
    v("endpoint", Endpoint);
  }
};

// PUT /containers/:name/nodes/:node_id/volumes/:volume_id.
struct UpdateContainerVolumeRequest {
  std::string Desc;
  int64_t Size = 0;  // GiB

  template <class V>
  void Visit(V& v) {
    v("desc", Desc, "max=64");
    v("size", Size);
  }
};

// One volume as the routes show it; size and use in GiB.
struct VolumeItem {
  uint64_t ID = 0;
  std::string Name;
  std::string Desc;
  double Size = 0;
  double Used = 0;
  std::string Endpoint;
  VolumeStatus Status;

  template <class V>
  void Visit(V& v) {
    v("id", ID, kOmitEmpty);
    v("name", Name);
    v("desc", Desc);
    v("size", Size);
    v("used", Used);
    v("endpoint", Endpoint);
    v("status", Status);
  }
};

struct VolumeList {
  std::vector<VolumeItem> Volumes;

  template <class V>
  void Visit(V& v) {
    v("volumes", Volumes, kEmptyList);
  }
};

struct VolumeAuditLogs {
  std::vector<std::string> AuditLogs;

  template <class V>
  void Visit(V& v) {
    v("auditLogs", AuditLogs, kEmptyList);
  }
};

}  // namespace http_common
