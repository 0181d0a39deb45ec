// Image records of the web API: the upload and approval status words, the
// items of the catalogue and the approval list, and the request bodies of
// their routes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pkg/http-common/json_record.h"

namespace http_common {

using ImageStatus = std::string;
inline const ImageStatus UploadPending = "pending";
inline const ImageStatus UploadTransmit = "transmitting";
inline const ImageStatus UploadAutoCheck = "autoChecking";
inline const ImageStatus Uploading = "uploading";
inline const ImageStatus UploadCompleted = "completed";
inline const ImageStatus UploadCanceled = "canceled";
inline const ImageStatus UploadFailed = "failed";

using ApproveStatus = std::string;
inline const ApproveStatus ApprovePassed = "finished";
inline const ApproveStatus ApprovePassing = "approving";
inline const ApproveStatus ApproveFailed = "failed";

// One image of the catalogue lists; the id is the row id in decimal.
struct ImageItem {
  std::string ID;
  std::string Name;
  std::string Description;
  std::string Version;
  std::string RegistryUrl;
  std::string ArtifactDigest;
  ImageStatus Status;
  std::string Reason;
  http_common::ApproveStatus ApproveStatus;
  std::string ApproveReason;

  template <class V>
  void Visit(V& v) {
    v("id", ID);
    v("name", Name);
    v("description", Description);
    v("version", Version);
    v("registry_url", RegistryUrl);
    v("artifact_digest", ArtifactDigest);
    v("status", Status);
    v("reason", Reason);
    v("approve_status", ApproveStatus);
    v("approve_reason", ApproveReason);
  }
};

// One image of the approval list; "status" and "reason" are the approval
// state and reason.
struct ApproveImageItem {
  std::string ID;
  std::string Name;
  std::string Description;
  std::string Version;
  ApproveStatus Status;
  std::string Reason;

  template <class V>
  void Visit(V& v) {
    v("id", ID);
    v("name", Name);
    v("description", Description);
    v("version", Version);
    v("status", Status);
    v("reason", Reason);
  }
};

// PUT /images/:id and PUT /approves/:id. No field is required by binding:
// a missing one binds as the empty text, and the routes check names and
// versions themselves.
struct UpdateImageRequest {
  std::string Name;
  std::string Version;
  std::string Description;

  template <class V>
  void Visit(V& v) {
    v("name", Name);
    v("version", Version);
    v("description", Description);
  }
};
using UpdateApproveImageRequest = UpdateImageRequest;

// PUT /approves/:id/audit: the security administrator's decision.
struct UpdateApproveImageAuditRequest {
  std::string Name;
  std::string Version;
  ApproveStatus Status;
  std::string Reason;

  template <class V>
  void Visit(V& v) {
    v("name", Name);
    v("version", Version);
    v("status", Status);
    v("reason", Reason);
  }
};

}  // namespace http_common
