// Image records of the web API: the upload and approval status words and the
// catalogue's list item.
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

}  // namespace http_common
