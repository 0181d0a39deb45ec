// The handlers of the groups "/images" (the catalogue) and "/approves" (the
// approval list). Each reads the request, calls one operation of the image
// service and writes the answer; the upload answers with its progress
// events on the same response.
#pragma once

#include "pkg/web/web.h"

namespace server::api::image {

// Stateless: one shared value serves every request.
class Image {
 public:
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
};

}  // namespace server::api::image
