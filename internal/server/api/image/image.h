// The handlers of the groups "/images" (the catalogue) and "/approves" (the
// approval list). Each reads the request, calls one operation of the image
// service and writes the answer; the upload answers with its progress
// events on the same response.
#pragma once

#include <memory>

#include "internal/server/api/deps.h"
#include "internal/server/service/image/image.h"
#include "pkg/web/web.h"

namespace server::api::image {

class Image {
 public:
  explicit Image(const Deps& deps)
      : db_(*deps.db), cfg_(*deps.config), registry_(deps.registry), harbor_(deps.harbor) {}

  void CreateImage(web::Context& c) const;            // POST /images
  void GetImageList(web::Context& c) const;           // GET /images
  void GetImageDetail(web::Context& c) const;         // GET /images/:id
  void UpdateImage(web::Context& c) const;            // PUT /images/:id
  void DeleteImage(web::Context& c) const;            // DELETE /images/:id
  void DownloadImage(web::Context& c) const;          // GET /images/:id/download
  void GetApproveImageList(web::Context& c) const;    // GET /approves
  void GetApproveImageDetail(web::Context& c) const;  // GET /approves/:id
  void UpdateApproveImage(web::Context& c) const;     // PUT /approves/:id
  void DeleteApproveImage(web::Context& c) const;     // DELETE /approves/:id
  void DownloadApproveImage(web::Context& c) const;   // GET /approves/:id/download
  void AuditApproveImage(web::Context& c) const;      // PUT /approves/:id/audit

  // The URL queries the handlers read.
  static const QuerySpec& GetImageListQuery();
  static const QuerySpec& GetApproveImageListQuery();

 private:
  // A service value over the shared pool and registry clients, per request.
  service::image::Image Service() const;

  storage::db::DB& db_;
  const config::ServerConfig& cfg_;
  std::shared_ptr<const registry::RegistryServer> registry_;
  std::shared_ptr<const registry::ClientSet> harbor_;
};

}  // namespace server::api::image
