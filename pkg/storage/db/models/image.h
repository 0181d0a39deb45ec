// The image catalogue (table images). Its queries fall into two families:
// approved images (approve_status "finished") and the rest, which await
// approval, were refused or are still uploading.
#pragma once

#include <string>
#include <vector>

#include "pkg/http-common/image.h"
#include "pkg/http-common/queries.h"
#include "pkg/storage/db/db.h"
#include "pkg/storage/db/models/row.h"
#include "pkg/storage/db/schema.h"

namespace storage::db::models {

// Table images. No unique key: the image service looks for a live image of
// the same name and version before it accepts one, and a deleted image
// keeps its name and version.
struct Image : db::Model, RowMethods<Image> {
  std::string Name;
  std::string Description;
  std::string Version;
  std::string ProjectName;  // the registry project holding the image
  std::string RepositoryName;
  std::string ArtifactDigest;  // a node's image must carry it to be run
  std::string TagName;
  std::string RegistryUrl;
  http_common::ImageStatus Status;  // of the upload
  std::string Reason;
  std::string ArchivePath;  // kept while the image awaits approval
  bool ApproveEnabled = false;
  http_common::ApproveStatus ApproveStatus;
  std::string ApproveReason;

  static const db::Table<Image>& Schema();
  static std::string TableName() { return "images"; }

  // Any row with the record's id, deleted ones included; no row leaves the
  // record as it was and is no failure.
  errcode::Status GetByIDWithDeleted(db::Executor& ex);
  errcode::Status GetByNameAndVersion(db::Executor& ex);
  void Commit(db::Tx& tx) const;
  void Rollback(db::Tx& tx) const;

  // Approved images.
  // The live approved row with the record's id: catalogue operations never
  // reach an image that still awaits approval.
  errcode::Status GetApprovedImage(db::Executor& ex);
  Expected<std::vector<http_common::ImageItem>> List(db::Executor& ex, const http_common::Queries& q) const;
  Expected<int64_t> Count(db::Executor& ex, const http_common::Queries& q) const;
  Expected<std::vector<http_common::ImageItem>> ListImageByName(db::Executor& ex, const http_common::Queries& q) const;
  Expected<std::vector<Image>> ListApprovedImageByName(db::Executor& ex, const http_common::Queries& q) const;
  errcode::Status GetImageByNameAndVersion(db::Executor& ex);
  // Ignores every filter.
  Expected<int64_t> GetImageCount(db::Executor& ex) const;
  Expected<int64_t> GetImageCountByNameAndVersion(db::Executor& ex) const;

  // Images not approved.
  Expected<std::vector<http_common::ImageItem>> ListApproveImage(db::Executor& ex, const http_common::Queries& q) const;
  Expected<int64_t> GetApproveImageCount(db::Executor& ex, const http_common::Queries& q) const;
  Expected<std::vector<http_common::ImageItem>> ListApproveImageByName(db::Executor& ex,
                                                                       const http_common::Queries& q) const;
  errcode::Status GetApproveImage(db::Executor& ex);
  // Deleted rows included; no row leaves the record as it was and is no
  // failure.
  errcode::Status GetApproveByIDWithDeleted(db::Executor& ex);
  // No row leaves the record as it was (an id of 0) and is no failure.
  errcode::Status GetApproveImageByNameAndVersion(db::Executor& ex);
  Expected<int64_t> GetApproveImageCountByNameAndVersion(db::Executor& ex) const;
};

}  // namespace storage::db::models
