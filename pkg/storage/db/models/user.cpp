/*
 * Reads and writes users, failed-login counters, captchas and refresh tokens through statements
 * built on one Schema per table. Lookups take their key from the receiver's own fields, so a
 * caller fills ID, Name, UserName, CaptchaKey or RefreshToken first and the row is then read back
 * into the receiver or returned. Updates such as UpdateStatusByID and UpdatePasswd write what the
 * receiver holds at that moment. Statements on users skip soft-deleted rows unless Unscoped is
 * called; the other three tables have no deletion mark, so captchas and tokens are removed for
 * good.
 */
#include "pkg/storage/db/models/user.h"

#include "pkg/query/query.h"
#include "pkg/storage/db/crud.h"
#include "pkg/utils/utils.h"

namespace storage::db::models {

// The unique key on name covers soft-deleted rows too, as the database knows nothing of the
// deletion mark. Marking passwd secret makes Filterable refuse it, so a list request cannot probe
// digests.
const db::Table<User>& User::Schema() {
  static const auto t = db::Table<User>("users")
                            .Base()
                            .Col(&User::Name, "name", db::Varchar(64), {.unique = true})
                            .Col(&User::Passwd, "passwd", db::Varchar(256), {.secret = true})
                            .Col(&User::Desc, "desc", db::Varchar(256))
                            .Col(&User::LoginTime, "login_time", db::DateTime(), {.def = db::Time{}})
                            .Col(&User::UpdatePasswdTime, "update_passwd_time", db::DateTime(), {.def = db::Time{}})
                            .Col(&User::Role, "role", db::Varchar(12), {.def = "user"})
                            .Col(&User::Status, "status", db::UTinyInt())
                            .Index("idx_name_passwd", {"name", "passwd"});
  return t;
}

// Eq is used and not ById because ById drops the condition for id 0; here an unset ID still gives
// `id` = 0.
Status User::GetById(db::Executor& ex) { return db::First(ex, db::Statement::Of<User>().Eq("id", ID), *this); }

Expected<http_common::UserStatus> User::GetStatusById(db::Executor& ex) const {
  // Raw SQL bypasses Statement, so the deletion filter has to be spelled out; without it a deleted
  // user would still report a status.
  auto rows = ex.Query("SELECT `status` FROM `users` WHERE `id` = ? AND `deleted_at` IS NULL", {ID});
  if (!rows) return rows.Err();
  if (rows->rows.empty()) return db::ErrRecordNotFound();
  auto v = rows->rows.front().front().Uint();
  if (!v) return v.Err();
  return static_cast<http_common::UserStatus>(*v);
}

// Unscoped removes the `deleted_at` IS NULL condition, so both live and soft-deleted rows can
// match.
Status User::GetByIdWithDeleted(db::Executor& ex) {
  return db::Take(ex, db::Statement::Of<User>().Unscoped().Eq("id", ID), *this);
}

Status User::GetByUserName(db::Executor& ex) {
  return db::First(ex, db::Statement::Of<User>().Eq("name", Name), *this);
}

Status User::GetByUserNameWithDeleted(db::Executor& ex) {
  return db::Take(ex, db::Statement::Of<User>().Unscoped().Eq("name", Name), *this);
}

Expected<std::string> User::GetNameByIDWithDeleted(db::Executor& ex) const {
  User u;
  // Inside User the name Status means the field, hence the qualified errcode::Status. The row goes
  // into a temporary, so the receiver stays as it was.
  if (errcode::Status st = db::Take(ex, db::Statement::Of<User>().Unscoped().Select({"name"}).Eq("id", ID), u);
      !st.Ok())
    return st;
  return u.Name;
}

Expected<uint64_t> User::GetIDByNameWithDeleted(db::Executor& ex) const {
  User u;
  if (errcode::Status st = db::Take(ex, db::Statement::Of<User>().Unscoped().Select({"id"}).Eq("name", Name), u);
      !st.Ok())
    return st;
  return u.ID;
}

Expected<std::vector<User>> User::List(db::Executor& ex, const http_common::Queries& q) const {
  return query::List<User>(ex, db::Statement::Of<User>(), q);
}

Expected<int64_t> User::Count(db::Executor& ex, const http_common::Query& filters) const {
  return query::Count(ex, db::Statement::Of<User>(), filters);
}

Status User::Create(db::Executor& ex) { return db::Create(ex, *this); }

// An empty id list becomes the condition 1 = 0 and changes nothing. Rows keep their name and gain
// a deletion time, which hides them from the scoped lookups above.
Status User::Delete(db::Executor& ex, const std::vector<uint64_t>& ids) const {
  std::vector<db::Value> values(ids.begin(), ids.end());
  return db::SoftDelete(ex, db::Statement::Of<User>().In("id", values)).Err();
}

Status User::UpdateLoginTime(db::Executor& ex) const {
  return db::UpdateColumns(ex, db::Statement::Of<User>().ById(ID), {{"login_time", ex.Now()}}).Err();
}

// Works from its arguments and ignores the receiver's Name and Status, unlike UpdateStatusByID.
Status User::UpdateStatus(db::Executor& ex, const std::string& name, http_common::UserStatus status) const {
  return db::UpdateColumns(ex, db::Statement::Of<User>().Eq("name", name), {{"status", status}}).Err();
}

// An ID of 0 adds no condition, and UpdateColumns then refuses the statement instead of writing
// the status to the whole table.
Status User::UpdateStatusByID(db::Executor& ex) const {
  return db::UpdateColumns(ex, db::Statement::Of<User>().ById(ID), {{"status", Status}}).Err();
}

// The status and age tests sit in the UPDATE itself, so a row changed since the caller read it is
// judged by its current state. Lock time is not stored separately: updated_at stands in for it,
// and UpdateColumns moves that column on other updates of the row as well.
Expected<int64_t> User::UnlockIfLockedBefore(db::Executor& ex, db::Time t) const {
  return db::UpdateColumns(
      ex, db::Statement::Of<User>().ById(ID).Eq("status", http_common::Locked).Where("`updated_at` <= ?", {t}),
      {{"status", http_common::Unlocked}});
}

Status User::UpdateDesc(db::Executor& ex) const {
  return db::UpdateColumns(ex, db::Statement::Of<User>().ById(ID), {{"desc", Desc}}).Err();
}

// The digest and its change time go out in one statement, so neither is stored without the other.
// Both come from the receiver and must be set beforehand.
Status User::UpdatePasswd(db::Executor& ex) const {
  return db::UpdateColumns(ex, db::Statement::Of<User>().ById(ID),
                           {{"passwd", Passwd}, {"update_passwd_time", UpdatePasswdTime}})
      .Err();
}

// Writes the receiver's Status and the record's Times as they stand, so the caller sets the
// unlocked status and the new count first. Both steps must use tx; one run on db would fall
// outside the transaction.
Status User::UnlockUser(db::DB& db, const LoginErrorRecord& record) const {
  return db.Transaction([&](db::Tx& tx) {
    if (errcode::Status st = UpdateStatusByID(tx); !st.Ok()) return st.Wrap("dbUser.UpdateStatusByID");
    if (errcode::Status st = record.Update(tx); !st.Ok()) return st.Wrap("dbLoginRecord.Update");
    return errcode::Status::OK();
  });
}

// The index on user_name is not unique, so several rows may share a name; Update and Increment
// therefore work on all of them.
const db::Table<LoginErrorRecord>& LoginErrorRecord::Schema() {
  static const auto t = db::Table<LoginErrorRecord>("login_error_records")
                            .Id(&LoginErrorRecord::ID)
                            .Col(&LoginErrorRecord::UserName, "user_name", db::Varchar(191))
                            .Col(&LoginErrorRecord::Times, "times", db::UTinyInt(), {.def = 0})
                            .Index("idx_user_times", {"user_name", "times"});
  return t;
}

Status LoginErrorRecord::GetByUserName(db::Executor& ex) {
  return db::First(ex, db::Statement::Of<LoginErrorRecord>().Eq("user_name", UserName), *this);
}

Status LoginErrorRecord::GetByUserNameForUpdate(db::Tx& tx) {
  return db::First(tx, db::Statement::Of<LoginErrorRecord>().Eq("user_name", UserName).ForUpdate(), *this);
}

Status LoginErrorRecord::Create(db::Executor& ex) { return db::Create(ex, *this); }

Status LoginErrorRecord::Update(db::Executor& ex) const {
  return db::UpdateColumns(ex, db::Statement::Of<LoginErrorRecord>().Eq("user_name", UserName), {{"times", Times}})
      .Err();
}

// With `below` 5, a count of 4 becomes 5 and is returned; the next call finds no row under 5 and
// gets nullopt.
Expected<std::optional<uint8_t>> LoginErrorRecord::Increment(db::Executor& ex, uint8_t below) const {
  // LAST_INSERT_ID(expr) hands the value this very statement wrote back to
  // its own connection, so no second read can see another caller's count.
  auto r = ex.Exec(
      "UPDATE `login_error_records` SET `times` = LAST_INSERT_ID(`times` + 1) WHERE `user_name` = ? AND `times` < ?",
      {UserName, below});
  if (!r) return r.Err();
  // No affected row means the name has no record or its count has reached the limit; the two cases
  // look the same to the caller.
  if (r->affected == 0) return std::optional<uint8_t>();
  // The cast loses nothing: times was under `below`, so the new value is at most `below`, itself a
  // uint8_t.
  return std::optional<uint8_t>(static_cast<uint8_t>(r->last_insert_id));
}

const db::Table<Captcha>& Captcha::Schema() {
  static const auto t = db::Table<Captcha>("captchas")
                            .Id(&Captcha::ID)
                            .CreatedAt(&Captcha::CreatedAt)
                            .Col(&Captcha::CaptchaKey, "captcha_key", db::Varchar(191), {.index = true})
                            .Col(&Captcha::Answer, "answer", db::LongText(), {.secret = true})
                            .Col(&Captcha::ClientIP, "client_ip", db::Varchar(64), {.index = true});
  return t;
}

Status Captcha::Create(db::Executor& ex) { return db::Create(ex, *this); }

Status Captcha::GetByKey(db::Executor& ex) {
  return db::First(ex, db::Statement::Of<Captcha>().Eq("captcha_key", CaptchaKey), *this);
}

// Needs the ID, which GetByKey fills. The affected-row count settles races: the database deletes a
// row once, so a second caller sees 0 and gets false. An ID of 0 leaves no condition and comes
// back as an error.
Expected<bool> Captcha::Delete(db::Executor& ex) const {
  auto n = db::HardDelete(ex, db::Statement::Of<Captcha>().ById(ID));
  if (!n) return n.Err();
  return *n > 0;
}

// The comparison is strict, so a row created exactly at `t` stays. The receiver's fields play no
// part.
Status Captcha::DeleteCreatedBefore(db::Executor& ex, db::Time t) const {
  return db::HardDelete(ex, db::Statement::Of<Captcha>().Where("`created_at` < ?", {t})).Err();
}

// Sorts the client's rows newest first, skips `keep` of them and deletes the rest by id. With 5
// rows and `keep` 3, the two oldest go; `keep` 0 adds no OFFSET and removes all five. The id in
// the ordering settles equal creation times, so the choice of rows is stable.
Expected<int64_t> Captcha::KeepNewestFromClient(db::Executor& ex, int64_t keep) const {
  auto older = db::Find<Captcha>(ex, db::Statement::Of<Captcha>()
                                         .Select({"id"})
                                         .Eq("client_ip", ClientIP)
                                         .Order("`created_at` DESC, `id` DESC")
                                         .Offset(keep));
  if (!older) return older.Err();
  if (older->empty()) return int64_t{0};
  std::vector<db::Value> ids;
  for (const Captcha& c : *older) ids.emplace_back(c.ID);
  // Deleting by the collected ids leaves alone a captcha inserted after the query above.
  return db::HardDelete(ex, db::Statement::Of<Captcha>().In("id", ids));
}

const db::Table<Token>& Token::Schema() {
  static const auto t =
      db::Table<Token>("tokens")
          .Col(&Token::UserID, "user_id", db::UBigInt())
          .Col(&Token::RefreshToken, "refreshtoken", db::Varchar(191), {.index = true, .secret = true})
          .UpdatedAt(&Token::UpdatedAt);
  return t;
}

// Create and the lookups must share this one function; a change to it would make rows already
// stored impossible to find.
std::string Token::Digest(const std::string& token) { return utils::Sha256Sum(token, ""); }

// Inserts a copy carrying the digest, so the receiver keeps the clear token its caller still has
// to hand out. Only the update time is copied back.
Status Token::Create(db::Executor& ex) {
  Token stored = *this;
  stored.RefreshToken = Digest(RefreshToken);
  if (Status st = db::Create(ex, stored); !st.Ok()) return st;
  UpdatedAt = stored.UpdatedAt;
  return Status::OK();
}

// Reads into a temporary because the row's refreshtoken column holds the digest, which would
// otherwise overwrite the clear token. On failure the receiver is unchanged.
Status Token::GetByToken(db::Executor& ex) {
  Token found;
  if (Status st = db::First(ex, db::Statement::Of<Token>().Eq("refreshtoken", Digest(RefreshToken)), found); !st.Ok())
    return st;
  UserID = found.UserID;
  UpdatedAt = found.UpdatedAt;
  return Status::OK();
}

// The empty column list is deliberate: UpdateColumns adds updated_at = now by itself, and that is
// the whole update.
Status Token::UpdateTime(db::Executor& ex) const {
  return db::UpdateColumns(ex, db::Statement::Of<Token>().Eq("refreshtoken", Digest(RefreshToken)), {}).Err();
}

Status Token::DeleteByToken(db::Executor& ex) const {
  return db::HardDelete(ex, db::Statement::Of<Token>().Eq("refreshtoken", Digest(RefreshToken))).Err();
}

}  // namespace storage::db::models
