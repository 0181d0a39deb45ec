/*
 * Runs the queries of the image catalogue and binds the record's fields to the table's columns.
 * Catalogue queries start from one of two base statements, approved or not approved, and narrow it
 * by the id, name or version already set in the calling record, so callers fill those fields
 * first. Single-row reads write the row into that same record, while lists and counts return their
 * result and leave it alone. Lists meant for the API share one map from columns to item fields.
 * Two lookups, by id with deleted rows and by name and version, span both families.
 */
#include "pkg/storage/db/models/image.h"

#include "pkg/query/query.h"
#include "pkg/storage/db/models/row_impl.h"

namespace storage::db::models {

// Generates the row methods for this record here, from the templates in row_impl.h, so sources
// that include row.h can link against them.
template class RowMethods<Image>;

const db::Table<Image>& Image::Schema() {
  // Built on the first call and shared from then on; the language lets exactly one thread
  // initialise it.
  static const auto t = db::Table<Image>(TableName())
                            .Base()
                            .Col(&Image::Name, "name", db::Varchar(64), {.not_null = true})
                            .Col(&Image::Description, "description", db::Varchar(256))
                            .Col(&Image::Version, "version", db::Varchar(64), {.not_null = true})
                            .Col(&Image::ProjectName, "project_name", db::LongText())
                            .Col(&Image::RepositoryName, "repository_name", db::LongText())
                            .Col(&Image::ArtifactDigest, "artifact_digest", db::LongText())
                            .Col(&Image::TagName, "tag_name", db::LongText())
                            .Col(&Image::RegistryUrl, "registry_url", db::LongText())
                            .Col(&Image::Status, "status", db::LongText())
                            .Col(&Image::Reason, "reason", db::LongText())
                            .Col(&Image::ArchivePath, "archive_path", db::LongText())
                            .Col(&Image::ApproveEnabled, "approve_enabled", db::Bool())
                            .Col(&Image::ApproveStatus, "approve_status", db::LongText())
                            .Col(&Image::ApproveReason, "approve_reason", db::Varchar(256));
  return t;
}

namespace {

// A column not named here, such as archive_path, does not reach the listed items. The numeric id
// arrives in them as decimal text.
const db::Fields<http_common::ImageItem>& ImageItemFields() {
  using I = http_common::ImageItem;
  static const auto f = db::Fields<I>()
                            .Field(&I::ID, "id")
                            .Field(&I::Name, "name")
                            .Field(&I::Description, "description")
                            .Field(&I::Version, "version")
                            .Field(&I::RegistryUrl, "registry_url")
                            .Field(&I::ArtifactDigest, "artifact_digest")
                            .Field(&I::Status, "status")
                            .Field(&I::Reason, "reason")
                            .Field(&I::ApproveStatus, "approve_status")
                            .Field(&I::ApproveReason, "approve_reason");
  return f;
}

db::Statement Approved() { return db::Statement::Of<Image>().Eq("approve_status", http_common::ApprovePassed); }

// An empty approve_status passes this test, so an image still uploading belongs here. SQL's <>
// does not match NULL, so a row needs some value in the column to be found.
db::Statement NotApproved() {
  return db::Statement::Of<Image>().Where("`approve_status` <> ?", {http_common::ApprovePassed});
}

// A read that may find nothing without failing: the record stays as it was.
errcode::Status FirstOrUnchanged(db::Executor& ex, const db::Statement& s, Image& out, bool ordered) {
  // The row is read into a local, so neither a miss nor a failed query can leave out half changed.
  Image found;
  errcode::Status st = ordered ? db::First(ex, s, found) : db::Take(ex, s, found);
  // A miss comes back as OK, so the status alone does not tell callers whether a row was found;
  // they must look at the record.
  if (db::IsRecordNotFound(st)) return errcode::Status::OK();
  if (st.Ok()) out = std::move(found);
  return st;
}

}  // namespace

// The caller set ID itself, so only another field, such as Name, shows whether a row was read.
errcode::Status Image::GetByIDWithDeleted(db::Executor& ex) {
  return FirstOrUnchanged(ex, db::Statement::Of<Image>().Unscoped().Eq("id", ID), *this, true);
}

errcode::Status Image::GetByNameAndVersion(db::Executor& ex) {
  return db::First(ex, db::Statement::Of<Image>().Eq("name", Name).Eq("version", Version), *this);
}

void Image::Commit(db::Tx& tx) const { (void)tx.Commit(); }
void Image::Rollback(db::Tx& tx) const { (void)tx.Rollback(); }

// The statement takes ID before First writes to the record, so one object serves as both key and
// result.
errcode::Status Image::GetApprovedImage(db::Executor& ex) { return db::First(ex, Approved().Eq("id", ID), *this); }

Expected<std::vector<http_common::ImageItem>> Image::List(db::Executor& ex, const http_common::Queries& q) const {
  return query::List(ex, Approved(), q, ImageItemFields());
}

// Only the filters are passed on, not the page, so the total covers every page.
Expected<int64_t> Image::Count(db::Executor& ex, const http_common::Queries& q) const {
  return query::Count(ex, Approved(), q.query);
}

Expected<std::vector<http_common::ImageItem>> Image::ListImageByName(db::Executor& ex,
                                                                     const http_common::Queries& q) const {
  return query::List(ex, Approved().Eq("name", Name), q, ImageItemFields());
}

// Returns whole records, so columns the items leave out come along.
Expected<std::vector<Image>> Image::ListApprovedImageByName(db::Executor& ex, const http_common::Queries& q) const {
  return query::List<Image>(ex, Approved().Eq("name", Name), q);
}

// A miss is a failure here, unlike in GetApproveImageByNameAndVersion.
errcode::Status Image::GetImageByNameAndVersion(db::Executor& ex) {
  return db::First(ex, Approved().Eq("name", Name).Eq("version", Version), *this);
}

Expected<int64_t> Image::GetImageCount(db::Executor& ex) const { return db::Count(ex, Approved()); }

Expected<int64_t> Image::GetImageCountByNameAndVersion(db::Executor& ex) const {
  return db::Count(ex, Approved().Eq("name", Name).Eq("version", Version));
}

Expected<std::vector<http_common::ImageItem>> Image::ListApproveImage(db::Executor& ex,
                                                                      const http_common::Queries& q) const {
  return query::List(ex, NotApproved(), q, ImageItemFields());
}

Expected<int64_t> Image::GetApproveImageCount(db::Executor& ex, const http_common::Queries& q) const {
  return query::Count(ex, NotApproved(), q.query);
}

Expected<std::vector<http_common::ImageItem>> Image::ListApproveImageByName(db::Executor& ex,
                                                                            const http_common::Queries& q) const {
  return query::List(ex, NotApproved().Eq("name", Name), q, ImageItemFields());
}

errcode::Status Image::GetApproveImage(db::Executor& ex) { return db::First(ex, NotApproved().Eq("id", ID), *this); }

// The id of an approved image also counts as a miss: the status is OK and the record stays
// unchanged.
errcode::Status Image::GetApproveByIDWithDeleted(db::Executor& ex) {
  return FirstOrUnchanged(ex, NotApproved().Unscoped().Eq("id", ID), *this, true);
}

errcode::Status Image::GetApproveImageByNameAndVersion(db::Executor& ex) {
  return FirstOrUnchanged(ex, NotApproved().Eq("name", Name).Eq("version", Version), *this, false);
}

Expected<int64_t> Image::GetApproveImageCountByNameAndVersion(db::Executor& ex) const {
  return db::Count(ex, NotApproved().Eq("name", Name).Eq("version", Version));
}

}  // namespace storage::db::models
