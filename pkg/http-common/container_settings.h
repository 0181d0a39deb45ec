// The records of the routes that show and change one container's settings:
// the request bodies and the list answers. The environment, shared
// directory and creation records are the templates' own (template.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pkg/http-common/container.h"
#include "pkg/http-common/json_record.h"
#include "pkg/http-common/template.h"

namespace http_common {

struct UpdateContainerIPCRequest {
  bool Enable = false;
  std::string IPCName;

  template <class V>
  void Visit(V& v) {
    v("enable", Enable);
    v("ipc_name", IPCName);
  }
};

struct UpdateContainerSoftstopRequest {
  bool Enable = false;
  int64_t Timeout = 0;  // seconds

  template <class V>
  void Visit(V& v) {
    v("enable", Enable);
    v("timeout", Timeout);
  }
};

struct UpdateContainerGraphicalLaunchRequest {
  bool Enable = false;

  template <class V>
  void Visit(V& v) {
    v("enable", Enable);
  }
};

struct UpdateContainerLevelRequest {
  int64_t Level = 0;

  template <class V>
  void Visit(V& v) {
    v("level", Level);
  }
};

struct UpdateContainerDescriptionRequest {
  std::string Description;

  template <class V>
  void Visit(V& v) {
    v("description", Description, "required");
  }
};

struct UpdateContainerQuotaRequest : ContainerQuota {};
using GetQuotaResponse = ContainerQuota;

struct EditAccessControlRequest {
  bool AccessControl = false;

  template <class V>
  void Visit(V& v) {
    v("access_control", AccessControl);
  }
};

using UpdateEnvRequest = CreateOrUpdateEnvRequest;

struct ContainerKeyFileList {
  std::vector<ContainerKeyFile> Files;

  template <class V>
  void Visit(V& v) {
    v("files", Files, kEmptyList);
  }
};

struct ContainerProcList {
  std::vector<ContainerProc> Files;

  template <class V>
  void Visit(V& v) {
    v("procs", Files, kEmptyList);
  }
};

}  // namespace http_common
