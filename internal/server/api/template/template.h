// The handlers of the group "/templates": security templates, their eight
// child lists, and the export and import of a template as one document.
#pragma once

#include <string>
#include <string_view>

#include "internal/server/api/deps.h"
#include "pkg/web/web.h"

namespace server::api::template_ {

// The Content-Disposition of a download named `filename`: an ASCII
// quoted-string for every client (quotes, backslashes, control and
// non-ASCII characters as "_"), and the exact name as UTF-8 in filename*.
std::string ContentDisposition(std::string_view filename);

class Template {
 public:
  explicit Template(const Deps& deps) : db_(*deps.db), cfg_(*deps.config) {}

  void ListTemplates(web::Context& c) const;   // GET ""
  void CreateTemplate(web::Context& c) const;  // POST ""
  void UpdateTemplate(web::Context& c) const;  // PUT /:id, the description
  void DeleteTemplate(web::Context& c) const;  // DELETE /:id
  void UpdateTemplateSoftStop(web::Context& c) const;
  void UpdateTemplateGraphicalLaunch(web::Context& c) const;
  void UpdateTemplateLevel(web::Context& c) const;
  void UpdateTemplateQuota(web::Context& c) const;
  void GetTemplateQuota(web::Context& c) const;
  void UpdateTemplateAccessControl(web::Context& c) const;
  void UpdateIPC(web::Context& c) const;
  void UpdateHa(web::Context& c) const;
  void GetHa(web::Context& c) const;
  void UpdateDebug(web::Context& c) const;
  void GetDebug(web::Context& c) const;
  void UpdateProcessMode(web::Context& c) const;
  void GetProcessMode(web::Context& c) const;
  void UpdateKeyFileMode(web::Context& c) const;
  void GetKeyFileMode(web::Context& c) const;
  void UpdateNetworkProcessWhiteListMode(web::Context& c) const;
  void GetNetworkProcessWhiteListMode(web::Context& c) const;
  void ListAllIpc(web::Context& c) const;      // GET /ipcs
  void ExportTemplate(web::Context& c) const;  // GET /:id/export, a file download
  void ImportTemplate(web::Context& c) const;  // POST /import

  void ListEnv(web::Context& c) const;
  void CreateEnv(web::Context& c) const;
  void UpdateEnv(web::Context& c) const;
  void DeleteEnv(web::Context& c) const;
  void ListShareDirectory(web::Context& c) const;
  void CreateShareDirectory(web::Context& c) const;
  void UpdateShareDirectory(web::Context& c) const;
  void DeleteShareDirectory(web::Context& c) const;
  void ListNetwork(web::Context& c) const;
  void CreateNetwork(web::Context& c) const;
  void UpdateNetwork(web::Context& c) const;
  void DeleteNetwork(web::Context& c) const;
  void ListKeyFile(web::Context& c) const;
  void CreateKeyFile(web::Context& c) const;
  void UpdateKeyFile(web::Context& c) const;
  void DeleteKeyFile(web::Context& c) const;
  void ListProcess(web::Context& c) const;
  void CreateProcess(web::Context& c) const;
  void UpdateProcess(web::Context& c) const;
  void DeleteProcess(web::Context& c) const;
  void ListNetworkWhiteList(web::Context& c) const;
  void CreateNetworkWhiteList(web::Context& c) const;
  void UpdateNetworkWhiteList(web::Context& c) const;
  void DeleteNetworkWhiteList(web::Context& c) const;
  void ListNetworkProcessWhiteList(web::Context& c) const;
  void CreateNetworkProcessWhiteList(web::Context& c) const;
  void UpdateNetworkProcessWhiteList(web::Context& c) const;
  void DeleteNetworkProcessWhiteList(web::Context& c) const;
  void ListVolume(web::Context& c) const;
  void CreateVolume(web::Context& c) const;
  void UpdateVolume(web::Context& c) const;  // never the root volume
  void DeleteVolume(web::Context& c) const;  // never the root volume

  // The URL queries the handlers read.
  static const QuerySpec& ListTemplatesQuery();

 private:
  storage::db::DB& db_;
  const config::ServerConfig& cfg_;
};

}  // namespace server::api::template_
