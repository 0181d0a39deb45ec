// The image service: two views of table images. The catalogue holds the
// approved images (approval state "finished"), which lie in the registry's
// public project and are what containers are installed from; the approval
// list holds every other image: uploads running or failed, and uploads
// waiting in the approval project for a security administrator's decision.
// Images move between projects and repositories through the Harbor
// operations MigrateImage and DeleteImage.
//
// An operation of one view never reaches a row of the other. Names and
// versions follow the registry's repository and tag grammar (names.h) on
// every path that sets them. Approval moves the artifact to the public
// project; a catalogue image that containers use cannot be renamed or
// deleted (IsBeingUsedError). A download is a fresh archive per request
// (fetcher.h) whose blobs are checked against their digests as they
// arrive.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/server/service/image/upload.h"
#include "pkg/errcode/status.h"
#include "pkg/http-common/image.h"
#include "pkg/http-common/queries.h"
#include "pkg/registry/registry.h"
#include "pkg/storage/db/db.h"

namespace server::service::image {

// Query keys of the approval list: "status" and "reason" mean the approval
// state and reason.
const std::map<std::string, std::string>& ApproveConvertQuery();

// A file to send: where it is, and the name the client saves it under.
struct DownloadFile {
  std::string path;
  std::string name;
};

class Image {
 public:
  Image(storage::db::DB& db, std::shared_ptr<const registry::RegistryServer> server,
        std::shared_ptr<const registry::ClientSet> harbor, UploadSettings settings);

  // Runs an upload within the request (the handler has refused a name and
  // version that the catalogue holds). A row of the approval list with the
  // same name and version is taken over. True when the upload ran to its
  // end without a returned failure.
  Expected<bool> PostImage(UploadExchange& ex, const UploadMeta& meta);

  // ---- catalogue ----
  Expected<std::pair<std::vector<http_common::ImageItem>, int64_t>> ListImage(const http_common::Queries& q);
  Expected<http_common::ImageItem> GetImageDetail(uint64_t id);
  Expected<http_common::ImageItem> UpdateImage(uint64_t id, const std::string& name, const std::string& version,
                                               const std::string& description);
  Status DeleteImage(uint64_t id);
  // A download archive made for this request alone; the caller sends it
  // and removes it.
  Expected<DownloadFile> DownloadImage(uint64_t id);
  // True when another catalogue image has this name and version.
  Expected<bool> CheckImageExist(const std::string& name, const std::string& version, uint64_t id);
  // True when another image of either view has this name and version.
  Expected<bool> CheckImageOrApproveImageExist(const std::string& name, const std::string& version, uint64_t id);

  // ---- approval list ----
  Expected<std::pair<std::vector<http_common::ApproveImageItem>, int64_t>> ListApproveImage(
      const http_common::Queries& q);
  Expected<http_common::ApproveImageItem> GetApproveImageDetail(uint64_t id);
  Expected<http_common::ApproveImageItem> UpdateApproveImage(uint64_t id, const std::string& name,
                                                             const std::string& version,
                                                             const std::string& description);
  Status DeleteApproveImage(uint64_t id);
  // A decision: "finished" approves (the image moves to the public project
  // under the given name and version); any other status is recorded.
  Expected<http_common::ApproveImageItem> AuditApproveImage(uint64_t id, const std::string& name,
                                                            const std::string& version, const std::string& status,
                                                            const std::string& reason);
  // The kept upload archive, exactly as uploaded.
  Expected<DownloadFile> DownloadApproveImage(uint64_t id);

 private:
  // Refuses with IsBeingUsedError while a container uses the image: renamed
  // or deleted, its containers could no longer be run.
  Status CheckUnused(const storage::db::models::Image& image);
  // Gives the image a new place (project/name:version) and removes the old
  // tag; the record then names the new place.
  Status Move(storage::db::models::Image& image, const std::string& project, const std::string& name,
              const std::string& version);

  storage::db::DB& db_;
  std::shared_ptr<const registry::RegistryServer> server_;
  std::shared_ptr<const registry::ClientSet> harbor_;
  UploadSettings settings_;
};

http_common::ImageItem ToImageItem(const storage::db::models::Image& image);
http_common::ApproveImageItem ToApproveImageItem(const storage::db::models::Image& image);

}  // namespace server::service::image
