/*
 * Manages image rows that are either in the catalogue or on the approval list, together with their
 * artifacts in the registry. A request loads its row through Approved or Waiting, which settles
 * what "not found" means for that list. Renames, approvals and deletions change the registry first
 * and the row afterwards, so a registry failure leaves the stored row as it was. Move is the
 * common path for a rename and an approval. Uploads go the other way: PostImage needs a row before
 * it hands over to the pusher, and a process-wide set of row ids keeps two uploads off the same
 * row.
 */
#include "internal/server/service/image/image.h"

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>

#include "internal/server/service/harbor/harbor.h"
#include "internal/server/service/image/fetcher.h"
#include "pkg/logger/logger.h"
#include "pkg/storage/db/crud.h"
#include "pkg/storage/db/models/cri.h"
#include "pkg/storage/db/models/image.h"
#include "pkg/utils/utils.h"

namespace server::service::image {

namespace hc = http_common;
namespace db = storage::db;
namespace models = storage::db::models;

namespace {

// Rows with an upload running in this process. A second upload of the same
// name and version meanwhile would write the same row and archive.
std::mutex uploads_mu;
std::set<uint64_t> uploads_running;  // guarded by uploads_mu

// Claims a row for the lifetime of the object and does not wait: if the id is already in the set,
// insert reports false and `held` stays false. The caller has to check `held` before going on.
struct UploadClaim {
  uint64_t id;
  bool held = false;
  explicit UploadClaim(uint64_t row) : id(row) {
    std::lock_guard lock(uploads_mu);
    held = uploads_running.insert(id).second;
  }
  ~UploadClaim() {
    // A refused claim must leave the set alone; erasing here would release the row while the other
    // upload is still running.
    if (!held) return;
    std::lock_guard lock(uploads_mu);
    uploads_running.erase(id);
  }
};

// Has no condition on the approval state, so it matches images of the catalogue and of the
// approval list alike.
db::Statement AnyImage(const std::string& name, const std::string& version) {
  return db::Statement::Of<models::Image>().Eq("name", name).Eq("version", version);
}

}  // namespace

// Translates query names into columns: a filter on "status" in the approval list means
// "approve_status", not the row's separate upload status. The map is built on first use and lives
// as long as the process, so the reference may be kept.
const std::map<std::string, std::string>& ApproveConvertQuery() {
  static const std::map<std::string, std::string> m = {{"status", "approve_status"}, {"reason", "approve_reason"}};
  return m;
}

// The values are matched to the item's fields by position. Nearly all are strings, so a field
// added or moved in the item without the same change here could still compile and put values in
// the wrong place.
hc::ImageItem ToImageItem(const models::Image& i) {
  return {std::to_string(i.ID), i.Name,   i.Description, i.Version,       i.RegistryUrl,
          i.ArtifactDigest,     i.Status, i.Reason,      i.ApproveStatus, i.ApproveReason};
}

hc::ApproveImageItem ToApproveImageItem(const models::Image& i) {
  return {std::to_string(i.ID), i.Name, i.Description, i.Version, i.ApproveStatus, i.ApproveReason};
}

// `db` is kept by reference and has to outlive this object, while the registry settings and
// clients are shared.
Image::Image(db::DB& db, std::shared_ptr<const registry::RegistryServer> server,
             std::shared_ptr<const registry::ClientSet> harbor, UploadSettings settings)
    : db_(db), server_(std::move(server)), harbor_(std::move(harbor)), settings_(std::move(settings)) {}

// An upload of a known name and version reuses its row, whichever list it is on; otherwise a new
// row is created. A lookup error other than "not found" ends the request, so a database failure
// does not lead to a second row.
Expected<bool> Image::PostImage(UploadExchange& ex, const UploadMeta& meta) {
  models::Image record;
  Status found = db::First(db_, AnyImage(meta.name, meta.version), record);
  if (db::IsRecordNotFound(found)) {
    record = models::Image();
    record.Name = meta.name;
    record.Version = meta.version;
    if (Status st = record.Create(db_); !st.Ok()) return st;
  } else if (!found.Ok()) {
    return found;
  }
  // Comes after Create because the claim needs the row's id. It lives until the function returns
  // and so covers the whole push. A second upload of the same row is refused at once, before a
  // pusher exists for it.
  UploadClaim claim(record.ID);
  if (!claim.held) return Status::Failf("image {}:{} is being uploaded", meta.name, meta.version);
  auto pusher = RegistryPusher::NewRegistryUploader(db_, server_, harbor_, record, meta, settings_);
  if (Status st = pusher->SaveAndPushImage(ex); !st.Ok()) {
    logger::Infof("save and push image failed, error: %s", st.Message());
    // This function does not remove the row after a failed push; while it exists, a new attempt
    // finds it by name and version and uses it again.
    return st;
  }
  return true;
}

// ---- catalogue ----

Expected<std::pair<std::vector<hc::ImageItem>, int64_t>> Image::ListImage(const hc::Queries& q) {
  models::Image m;
  auto items = m.List(db_, q);
  if (!items.Ok()) return items.Err();
  // The total comes from a second query with the same conditions, so a row added between the two
  // can make it differ from the list.
  auto total = m.Count(db_, q);
  if (!total.Ok()) return total.Err();
  return std::pair{std::move(*items), *total};
}

namespace {

// The catalogue image of that id; ImageNotFound for any other.
Expected<models::Image> Approved(db::DB& db, uint64_t id) {
  models::Image m;
  m.ID = id;
  Status st = m.GetApprovedImage(db);
  // Just the missing row becomes ImageNotFound; other database errors pass through unchanged and
  // are not mistaken for an absent image.
  if (db::IsRecordNotFound(st)) return errcode::ImageNotFound;
  if (!st.Ok()) return st;
  return m;
}

// The approval-list image of that id; NotFound for any other.
Expected<models::Image> Waiting(db::DB& db, uint64_t id) {
  models::Image m;
  m.ID = id;
  Status st = m.GetApproveImage(db);
  if (db::IsRecordNotFound(st)) return errcode::NotFound;
  if (!st.Ok()) return st;
  return m;
}

}  // namespace

Expected<hc::ImageItem> Image::GetImageDetail(uint64_t id) {
  auto m = Approved(db_, id);
  if (!m.Ok()) return m.Err();
  return ToImageItem(*m);
}

// Counts the container rows that refer to the image, either by its full registry reference or by
// name and tag. A row that matches both ways counts once. A failed count is returned as an error,
// so the image is not taken for unused when that could not be established.
Status Image::CheckUnused(const models::Image& image) {
  auto n = db::Count(
      db_, db::Statement::Of<models::Cri>().Where("(`registry_image` = ? OR (`image_name` = ? AND `image_tag` = ?))",
                                                  {image.RegistryUrl, image.Name, image.Version}));
  if (!n.Ok()) return n.Err();
  if (*n > 0)
    return errcode::IsBeingUsedError.WithDetails(
        fmt::format("image {}:{} is used by {} container(s)", image.Name, image.Version, *n));
  return {};
}

// Moves the artifact and updates the location fields of `image` in memory. The row is not saved
// here; the callers set the name and version and then call Update.
Status Image::Move(models::Image& image, const std::string& project, const std::string& name,
                   const std::string& version) {
  // The old place is noted first because MigrateImage overwrites these fields with the new one.
  std::string old_project = image.ProjectName, old_repository = image.RepositoryName, old_tag = image.TagName;
  harbor::Harbor h(harbor_);
  // The new tag has to exist before the old one goes: deleting an artifact's last tag removes the
  // artifact, and there would be nothing left to copy. Going from "1" to "2" in one repository
  // passes through {"1", "2"} and ends at {"2"}.
  if (Status st = h.MigrateImage(image, project, name, version); !st.Ok()) return st;
  // The old tag goes; if that fails, it stays in the registry unused.
  (void)h.DeleteImage(old_project, old_repository, image.ArtifactDigest, old_tag);
  // Built from the fields MigrateImage has just rewritten, so it names the new place.
  image.RegistryUrl = server_->Reference(image.ProjectName, image.RepositoryName, image.TagName);
  return {};
}

Expected<hc::ImageItem> Image::UpdateImage(uint64_t id, const std::string& name, const std::string& version,
                                           const std::string& description) {
  auto m = Approved(db_, id);
  if (!m.Ok()) return m.Err();
  // A change of the description alone skips both the usage check and the registry. A new name or
  // version changes the reference that containers were recorded with, so an image in use is
  // refused.
  if (name != m->Name || version != m->Version) {
    if (Status st = CheckUnused(*m); !st.Ok()) return st;
    if (Status st = Move(*m, m->ProjectName, name, version); !st.Ok()) return st;
  }
  m->Name = name;
  m->Version = version;
  m->Description = description;
  if (Status st = m->Update(db_); !st.Ok()) return st;
  return ToImageItem(*m);
}

// The artifact goes before the row: if the registry refuses, the row is still there and the
// deletion can be repeated. An artifact that is already gone counts as success in
// Harbor::DeleteImage, so a repeat after a failed row deletion gets past that step.
Status Image::DeleteImage(uint64_t id) {
  auto m = Approved(db_, id);
  if (!m.Ok()) return m.Err();
  if (Status st = CheckUnused(*m); !st.Ok()) return st;
  harbor::Harbor h(harbor_);
  if (Status st = h.DeleteImage(m->ProjectName, m->RepositoryName, m->ArtifactDigest, m->TagName); !st.Ok()) return st;
  return m->Delete(db_);
}

Expected<DownloadFile> Image::DownloadImage(uint64_t id) {
  auto m = Approved(db_, id);
  if (!m.Ok()) return m.Err();
  if (m->RegistryUrl.empty()) return Status::Fail("invalid image");
  // A file of this download's own: two downloads of one image never write
  // the same file, and the handler removes it once it is sent.
  std::string path = server_->DownloadDir + "/" + m->Name + "-" + m->Version + ".XXXXXX.tar";
  // mkstemps writes the chosen name into its argument, so it needs a writable buffer that ends in
  // a zero byte.
  std::vector<char> tmpl(path.begin(), path.end());
  tmpl.push_back('\0');
  // The 4 is the length of ".tar", which follows the six X characters that are replaced.
  int fd = ::mkstemps(tmpl.data(), 4);
  if (fd < 0) return Status::Failf("create {}: {}", path, std::strerror(errno));
  ::close(fd);
  // From here on `path` is the real name. The descriptor is already closed, because the fetcher
  // opens the file by name itself.
  path = tmpl.data();
  RegistryFetcher fetcher(*server_, *m, path);
  // The fetcher leaves a partial file behind when it fails, so it is removed here. After a success
  // the file stays for the handler.
  if (Status st = fetcher.FetchAndSave(); !st.Ok()) {
    ::unlink(path.c_str());
    return st;
  }
  // The client is shown a name without the random part, such as "app-2.tar".
  return DownloadFile{path, DownloadFileName(m->Name, m->Version)};
}

// Tells whether an image other than `id` has this name and version, so an image does not clash
// with itself. If row 7 holds app:2, the answer is false for id 7 and true for id 3. Passing 0, as
// the audit does, is meant to exclude no row.
Expected<bool> Image::CheckImageExist(const std::string& name, const std::string& version, uint64_t id) {
  models::Image m;
  m.Name = name;
  m.Version = version;
  Status st = m.GetImageByNameAndVersion(db_);
  if (db::IsRecordNotFound(st)) return false;
  if (!st.Ok()) return st;
  return m.ID != id;
}

// Follows the same rule for `id` as CheckImageExist, but searches through AnyImage and so covers
// both lists.
Expected<bool> Image::CheckImageOrApproveImageExist(const std::string& name, const std::string& version, uint64_t id) {
  models::Image m;
  Status st = db::First(db_, AnyImage(name, version), m);
  if (db::IsRecordNotFound(st)) return false;
  if (!st.Ok()) return st;
  return m.ID != id;
}

// ---- approval list ----

Expected<std::pair<std::vector<hc::ApproveImageItem>, int64_t>> Image::ListApproveImage(const hc::Queries& q) {
  models::Image m;
  auto items = m.ListApproveImage(db_, q);
  if (!items.Ok()) return items.Err();
  auto total = m.GetApproveImageCount(db_, q);
  if (!total.Ok()) return total.Err();
  std::vector<hc::ApproveImageItem> out;
  for (const auto& i : *items)
    out.push_back({i.ID, i.Name, i.Description, i.Version, i.ApproveStatus, i.ApproveReason});
  return std::pair{std::move(out), *total};
}

Expected<hc::ApproveImageItem> Image::GetApproveImageDetail(uint64_t id) {
  auto m = Waiting(db_, id);
  if (!m.Ok()) return m.Err();
  return ToApproveImageItem(*m);
}

Expected<hc::ApproveImageItem> Image::UpdateApproveImage(uint64_t id, const std::string& name,
                                                         const std::string& version, const std::string& description) {
  auto m = Waiting(db_, id);
  if (!m.Ok()) return m.Err();
  // The registry is changed only when the upload has completed; in any other state the rename
  // affects just the row.
  if ((name != m->Name || version != m->Version) && m->Status == hc::UploadCompleted) {
    if (Status st = Move(*m, m->ProjectName, name, version); !st.Ok()) return st;
  }
  m->Name = name;
  m->Version = version;
  m->Description = description;
  if (Status st = m->Update(db_); !st.Ok()) return st;
  return ToApproveImageItem(*m);
}

Status Image::DeleteApproveImage(uint64_t id) {
  auto m = Waiting(db_, id);
  if (!m.Ok()) return m.Err();
  // An empty reference skips the registry step. Otherwise a registry failure returns before the
  // archive or the row is touched.
  if (!m->RegistryUrl.empty()) {
    harbor::Harbor h(harbor_);
    if (Status st = h.DeleteImage(m->ProjectName, m->RepositoryName, m->ArtifactDigest, m->TagName); !st.Ok())
      return st;
  }
  // The result of unlink is not examined, so an archive that cannot be removed does not keep the
  // row from being deleted.
  if (!m->ArchivePath.empty() && utils::Exists(m->ArchivePath)) ::unlink(m->ArchivePath.c_str());
  return m->Delete(db_);
}

// Handles three outcomes. An approval moves the image to the default project under the given name,
// a different verdict with a new name or version renames it within its project, and a different
// verdict without a rename just records the status and reason. `target` carries the choice, and
// stays empty in the last case.
Expected<hc::ApproveImageItem> Image::AuditApproveImage(uint64_t id, const std::string& name,
                                                        const std::string& version, const std::string& status,
                                                        const std::string& reason) {
  auto m = Waiting(db_, id);
  if (!m.Ok()) return m.Err();
  bool approve = status == hc::ApprovePassed;
  std::string target;
  if (approve) {
    // The id 0 is passed because any match found by this lookup is a conflict for an approval.
    auto exists = CheckImageExist(name, version, 0);
    if (!exists.Ok()) return exists.Err();
    if (*exists) return errcode::ImageAuditError.WithDetails(fmt::format("Image {}:{} already exist", name, version));
    // Approval moves the artifact within the registry, so an upload that has not completed cannot
    // be approved.
    if (m->Status != hc::UploadCompleted)
      return errcode::ImageAuditError.WithDetails(
          fmt::format("image status {}, cannot be {}", m->Status, hc::ApprovePassed));
    target = server_->ProjectDefault;
  } else if (name != m->Name || version != m->Version) {
    // The image stays outside the catalogue here, so its new name must be free in both lists. Its
    // own id is left out, or it could be reported as its own duplicate.
    auto exists = CheckImageOrApproveImageExist(name, version, m->ID);
    if (!exists.Ok()) return exists.Err();
    if (*exists) return errcode::ImageAuditError.WithDetails(fmt::format("Image {}:{} already exist", name, version));
    target = m->ProjectName;
  }
  if (!target.empty()) {
    // A rename of an image that never reached the registry changes the row
    // only (an approval needs a completed upload, checked above).
    if (m->Status == hc::UploadCompleted) {
      if (Status st = Move(*m, target, name, version); !st.Ok()) return st;
    }
    // The uploaded archive is dropped on approval, and only after the move succeeded. Clearing the
    // path keeps the saved row from pointing at a file that is gone.
    if (approve && !m->ArchivePath.empty()) {
      if (utils::Exists(m->ArchivePath)) ::unlink(m->ArchivePath.c_str());
      m->ArchivePath.clear();
    }
    m->Name = name;
    m->Version = version;
  }
  // Location, name and verdict are saved by the one Update below, so an earlier return leaves the
  // stored row without any part of the audit.
  m->ApproveStatus = status;
  m->ApproveReason = reason;
  if (Status st = m->Update(db_); !st.Ok()) return st;
  return ToApproveImageItem(*m);
}

// Hands out the row's own uploaded archive, whereas DownloadImage makes a temporary file. The row
// goes on referring to this path after the download.
Expected<DownloadFile> Image::DownloadApproveImage(uint64_t id) {
  auto m = Waiting(db_, id);
  if (!m.Ok()) return m.Err();
  if (m->ArchivePath.empty() || !utils::Exists(m->ArchivePath)) return Status::Fail("source image not found");
  return DownloadFile{m->ArchivePath, DownloadFileName(m->Name, m->Version)};
}

}  // namespace server::service::image
