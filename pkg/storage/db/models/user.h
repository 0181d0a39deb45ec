// Operator accounts, failed-login counters, captcha answers and refresh
// tokens.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "pkg/http-common/queries.h"
#include "pkg/http-common/user.h"
#include "pkg/storage/db/db.h"
#include "pkg/storage/db/schema.h"

namespace storage::db::models {

using errcode::Expected;
using errcode::Status;

struct LoginErrorRecord;

// Table users. A user is soft-deleted and keeps its name, which stays
// taken and can still be resolved by the audit log.
struct User : db::Model {
  std::string Name;
  std::string Passwd;  // Sha256Sum digest
  std::string Desc;
  db::Time LoginTime{};
  db::Time UpdatePasswdTime{};
  http_common::Role Role;
  http_common::UserStatus Status = 0;

  static const db::Table<User>& Schema();

  errcode::Status GetById(db::Executor& ex);
  // Only the status of the live user with the receiver's id, by its primary
  // key: the check every authenticated request makes. "record not found"
  // when the user is missing or deleted.
  Expected<http_common::UserStatus> GetStatusById(db::Executor& ex) const;
  errcode::Status GetByIdWithDeleted(db::Executor& ex);
  errcode::Status GetByUserName(db::Executor& ex);
  errcode::Status GetByUserNameWithDeleted(db::Executor& ex);
  Expected<std::string> GetNameByIDWithDeleted(db::Executor& ex) const;
  Expected<uint64_t> GetIDByNameWithDeleted(db::Executor& ex) const;
  Expected<std::vector<User>> List(db::Executor& ex, const http_common::Queries& q) const;
  Expected<int64_t> Count(db::Executor& ex, const http_common::Query& filters) const;
  errcode::Status Create(db::Executor& ex);
  errcode::Status Delete(db::Executor& ex, const std::vector<uint64_t>& ids) const;
  errcode::Status UpdateLoginTime(db::Executor& ex) const;
  errcode::Status UpdateStatus(db::Executor& ex, const std::string& name, http_common::UserStatus status) const;
  errcode::Status UpdateStatusByID(db::Executor& ex) const;
  errcode::Status UpdateDesc(db::Executor& ex) const;
  errcode::Status UpdatePasswd(db::Executor& ex) const;
  // Unlocks the receiver's row (by id) when it is locked and was last
  // changed at or before `t`; the number of rows changed (0 or 1).
  Expected<int64_t> UnlockIfLockedBefore(db::Executor& ex, db::Time t) const;
  // UpdateStatusByID and `record.Update` in one transaction.
  errcode::Status UnlockUser(db::DB& db, const LoginErrorRecord& record) const;
};

// Table login_error_records: consecutive failed logins per typed name.
struct LoginErrorRecord {
  uint64_t ID = 0;
  std::string UserName;
  uint8_t Times = 0;

  static const db::Table<LoginErrorRecord>& Schema();

  Status GetByUserName(db::Executor& ex);
  // GetByUserName that also locks the name's index range until the
  // transaction ends, so that of two transactions inserting the same
  // missing name, one fails as a deadlock.
  Status GetByUserNameForUpdate(db::Tx& tx);
  Status Create(db::Executor& ex);
  // Sets times, 0 included, on every row of the user name.
  Status Update(db::Executor& ex) const;
  // Adds one to times on every row of the user name whose times is below
  // `below`, in one statement, and returns the new value; nullopt when no
  // row was below. Parallel callers each count, and no more than `below`
  // calls ever succeed from 0.
  Expected<std::optional<uint8_t>> Increment(db::Executor& ex, uint8_t below) const;
};

// Table captchas.
struct Captcha {
  uint64_t ID = 0;
  db::Time CreatedAt{};
  std::string CaptchaKey;
  std::string Answer;
  std::string ClientIP;  // the address that fetched it

  static const db::Table<Captcha>& Schema();

  Status Create(db::Executor& ex);
  Status GetByKey(db::Executor& ex);
  // Removes the receiver's row (by id); true when this call removed it, so
  // of parallel callers exactly one gets true.
  Expected<bool> Delete(db::Executor& ex) const;
  // Removes every row created before `t`.
  Status DeleteCreatedBefore(db::Executor& ex, db::Time t) const;
  // Removes the rows of the receiver's ClientIP but its newest `keep`
  // (newest by creation time, then by id); returns how many went.
  Expected<int64_t> KeepNewestFromClient(db::Executor& ex, int64_t keep) const;
};

// Table tokens: refresh tokens. The table keeps the SHA-256 digest of each
// token, never the token: `RefreshToken` is the caller's clear token, and
// every method compares digests.
struct Token {
  uint64_t UserID = 0;
  std::string RefreshToken;
  db::Time UpdatedAt{};

  static const db::Table<Token>& Schema();
  // Lower-case hex SHA-256 of the token, as stored.
  static std::string Digest(const std::string& token);

  Status Create(db::Executor& ex);
  // Fills the user and the time of the token's row; the token stays.
  Status GetByToken(db::Executor& ex);
  Status UpdateTime(db::Executor& ex) const;
  Status DeleteByToken(db::Executor& ex) const;
};

}  // namespace storage::db::models
