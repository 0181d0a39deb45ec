// Records of the routes that tie templates to containers.
#pragma once

#include <cstdint>
#include <string>

#include "pkg/http-common/json_record.h"

namespace http_common {

// Which parts of a template replace a container's.
struct ApplyTemplateRequest {
  // Names the template to read from; the flags after it, all false by default, select the parts to
  // take.
  uint64_t ID = 0;  // the template
  bool Network = false;
  bool Environment = false;
  bool ProcessWhitelist = false;
  bool Quota = false;
  bool GraphicalLaunch = false;
  // This set has an access control flag where ContainerBackupOptions has a network control flag,
  // so the two cannot be copied across member by member.
  bool AccessControl = false;
  bool IPC = false;
  bool SharedDirectory = false;
  bool NetworkProcessWhitelist = false;
  bool HighAvailability = false;
  bool KeyFile = false;
  bool Disk = false;
  bool Level = false;

  template <class V>
  void Visit(V& v) {
    v("id", ID);
    v("network", Network);
    v("environment", Environment);
    v("process_whitelist", ProcessWhitelist);
    v("quota", Quota);
    v("graphical_launch", GraphicalLaunch);
    v("access_control", AccessControl);
    v("ipc", IPC);
    v("shared_directory", SharedDirectory);
    v("network_process_whitelist", NetworkProcessWhitelist);
    v("high_availability", HighAvailability);
    v("key_file", KeyFile);
    v("disk", Disk);
    v("level", Level);
  }
};

// POST /containers/nodes/:node_id/templates.
struct CreateContainerFromTemplateRequest {
  std::string ImageName;
  std::string ImageTag;
  std::string Name;
  std::string Description;
  std::string RegistryImage;  // not read: the image record names it
  // Nested under "template", so its "id" is the template's and does not mix with the new
  // container's own keys.
  ApplyTemplateRequest Template;

  template <class V>
  void Visit(V& v) {
    v("image_name", ImageName, "required");
    v("image_tag", ImageTag, "required");
    v("name", Name, "required");
    v("description", Description);
    // Marked required although the value is not read, so clients still have to send it.
    v("registry_image", RegistryImage, "required");
    v("template", Template);
  }
};

// POST /templates/nodes/:node_id/containers/:container_name.
struct GenerateTemplateRequest {
  std::string Name;
  std::string Description;

  template <class V>
  void Visit(V& v) {
    // Not marked required here, in contrast to the name in CreateContainerFromTemplateRequest.
    v("name", Name);
    v("description", Description);
  }
};

}  // namespace http_common
