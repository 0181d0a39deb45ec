// Security templates: a template's settings, its eight child lists, and the
// document it is exported in and imported from. Everything here is reads
// and writes on the template tables; no node is called.
//
// Failures: a template that is not live is the database's "record not
// found"; a child that is not a live row of the template in the path is
// NotFound; a unique key clash is the database's duplicate-key failure
// (kind kDuplicate); refused input is InvalidParams with a detail. Every
// value is checked by the rules of a container's settings (values.h of the
// container service) before it is stored, on the routes and in the
// document alike, since containers take them over.
//
// Requests and document entries become rows through the one set of Fill
// functions (fill.h), so an imported child is stored as its route would
// store it. The single-setting updates write only their own columns, so two
// changes of one template at once do not undo each other.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/server/service/container/values.h"
#include "pkg/errcode/status.h"
#include "pkg/http-common/queries.h"
#include "pkg/http-common/template.h"
#include "pkg/storage/db/db.h"
#include "pkg/storage/db/models/template.h"

// `template` is a keyword, hence the underscore.
namespace server::service::template_ {

using errcode::Expected;
using errcode::Status;

// The stored form of a rule's protocols, shared with the container rules.
using container::NormalizeProtocols;
using container::SplitProtocols;

// The description of a document from an earlier server, which wrote it as
// the body of a double-quoted string literal (ASCII only, backslash
// escapes). nullopt when the text is not such a body, so it is kept as it is.
std::optional<std::string> UnescapeOldDescription(std::string_view text);

// The root volume of a template stands for the container's own root file
// system; no route makes, changes or removes one.
using container::IsRootVolume;
// A volume that a route would make or change may take neither the root
// volume's name nor its mount point.
bool UsesRootVolumeName(std::string_view name, std::string_view endpoint);

struct ExportedTemplate {
  std::string document;  // the JSON text
  std::string name;      // the template's, for the file name
};

class Template {
 public:
  explicit Template(storage::db::DB& db) : db_(db) {}

  // ---- the template itself
  // The new template's id; it starts with its root volume.
  Expected<uint64_t> CreateTemplate(const http_common::CreateTemplateRequest& req);
  Expected<http_common::ListTemplateResponse> ListTemplates(const http_common::Queries& q);
  Status UpdateTemplate(uint64_t id, const http_common::UpdateTemplateDescRequest& req);
  // Frees the name; the children stay, unreachable.
  Status DeleteTemplate(uint64_t id);
  Status UpdateTemplateSoftStop(uint64_t id, int64_t timeout);
  Status UpdateTemplateGraphicalLaunch(uint64_t id, bool on);
  Status UpdateTemplateLevel(uint64_t id, int64_t level);
  Status UpdateTemplateQuota(uint64_t id, const http_common::ContainerQuota& quota);
  Expected<http_common::ContainerQuota> GetTemplateQuota(uint64_t id);
  Status UpdateTemplateAccessControl(uint64_t id, bool on);
  Status UpdateTemplateIPC(uint64_t id, const http_common::UpdateTemplateIPCRequest& req);
  Status UpdateHa(uint64_t id, const http_common::HaConfig& ha);
  Expected<http_common::HaConfig> GetTemplateHa(uint64_t id);
  Expected<bool> GetDebug(uint64_t id);
  Status UpdateDebug(uint64_t id, bool on);
  Expected<bool> GetProcessMode(uint64_t id);
  Status UpdateProcessMode(uint64_t id, bool on);
  Expected<bool> GetKeyFileMode(uint64_t id);
  Status UpdateKeyFileMode(uint64_t id, bool on);
  Expected<bool> GetNetworkProcessWhiteListMode(uint64_t id);
  Status UpdateNetworkProcessWhiteListMode(uint64_t id, bool on);
  // Every live node with its IPC groups; a node whose groups cannot be read
  // is left out.
  Expected<std::vector<http_common::NodeIPCItem>> ListAllIpc();

  // ---- the child lists: create answers the new row's id
  Expected<uint64_t> CreateEnv(uint64_t id, const http_common::Env& req);
  Expected<std::vector<http_common::Env>> ListEnv(uint64_t id);
  Status UpdateEnv(uint64_t id, uint64_t env_id, const http_common::Env& req);
  Status DeleteEnv(uint64_t id, uint64_t env_id);

  Expected<uint64_t> CreateShareDirectory(uint64_t id, const http_common::ShareDirectoryItem& req);
  Expected<std::vector<http_common::ShareDirectoryItem>> ListShareDirectory(uint64_t id);
  Status UpdateShareDirectory(uint64_t id, uint64_t dir_id, const http_common::ShareDirectoryItem& req);
  Status DeleteShareDirectory(uint64_t id, uint64_t dir_id);

  Expected<uint64_t> CreateNetwork(uint64_t id, const http_common::NetworkItem& req);
  Expected<std::vector<http_common::NetworkItem>> ListNetwork(uint64_t id);
  Status UpdateNetwork(uint64_t id, uint64_t network_id, const http_common::NetworkItem& req);
  Status DeleteNetwork(uint64_t id, uint64_t network_id);

  Expected<uint64_t> CreateKeyFile(uint64_t id, const http_common::CreateOrUpdateKeyFileRequest& req);
  Expected<std::vector<http_common::KeyFileItem>> ListKeyFiles(uint64_t id);
  Status UpdateKeyFile(uint64_t id, uint64_t file_id, const http_common::CreateOrUpdateKeyFileRequest& req);
  Status DeleteKeyFile(uint64_t id, uint64_t file_id);

  Expected<uint64_t> CreateProcess(uint64_t id, const http_common::CreateOrUpdateProcessRequest& req);
  Expected<std::vector<http_common::ProcessItem>> ListProcesses(uint64_t id);
  Status UpdateProcess(uint64_t id, uint64_t process_id, const http_common::CreateOrUpdateProcessRequest& req);
  Status DeleteProcess(uint64_t id, uint64_t process_id);

  Expected<uint64_t> CreateNetworkWhiteList(uint64_t id, const http_common::ContainerNetworkWhiteList& req);
  Expected<std::vector<http_common::NetworkWhiteListItem>> ListNetworkWhiteList(uint64_t id);
  Status UpdateNetworkWhiteList(uint64_t id, uint64_t rule_id, const http_common::ContainerNetworkWhiteList& req);
  Status DeleteNetworkWhiteList(uint64_t id, uint64_t rule_id);

  Expected<uint64_t> CreateNetworkProcessWhiteList(
      uint64_t id, const http_common::ContainerOrUpdateNetworkProcessWhiteListRequest& req);
  Expected<std::vector<http_common::ContainerNetworkProcessWhitelist>> ListNetworkProcessWhiteList(uint64_t id);
  Status UpdateNetworkProcessWhiteList(uint64_t id, uint64_t entry_id,
                                       const http_common::ContainerOrUpdateNetworkProcessWhiteListRequest& req);
  Status DeleteNetworkProcessWhiteList(uint64_t id, uint64_t entry_id);

  Expected<uint64_t> CreateVolume(uint64_t id, const http_common::CreateOrUpdateVolumeRequest& req);
  Expected<std::vector<http_common::TemplateVolumeItem>> ListVolumes(uint64_t id);
  // The root volume can be neither changed nor deleted.
  Status UpdateVolume(uint64_t id, uint64_t volume_id, const http_common::CreateOrUpdateVolumeRequest& req);
  Status DeleteVolume(uint64_t id, uint64_t volume_id);

  // ---- the document
  // The template with its eight lists as one JSON text (plain UTF-8).
  Expected<ExportedTemplate> ExportTemplate(uint64_t id);
  // A new template from the request's document, with all its children or
  // nothing: one transaction. The document's name is the template's.
  Expected<uint64_t> ImportTemplate(const http_common::ImportTemplateRequest& req);

 private:
  // The live template with that id: the database's "record not found" when
  // there is none.
  Status Check(uint64_t id);
  Expected<bool> Switch(uint64_t id, bool storage::db::models::Template::*field);
  Status Set(uint64_t id, std::vector<std::pair<std::string, storage::db::Value>> sets);
  template <class R, class Req>
  Expected<uint64_t> AddChild(uint64_t id, const Req& req);
  template <class R>
  Expected<R> Child(uint64_t id, uint64_t child_id);
  template <class R, class Req>
  Status ChangeChild(uint64_t id, uint64_t child_id, const Req& req);
  template <class R>
  Status RemoveChild(uint64_t id, uint64_t child_id);

  storage::db::DB& db_;
};

}  // namespace server::service::template_
