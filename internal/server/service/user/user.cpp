/*
 * Implements the account side of the server: users are created, listed, changed and deleted, and
 * logins turn a solved captcha and a password into a login token plus a stored refresh token.
 * Login is the longest path: it spends the captcha, finds the counter row of the typed name, reads
 * the user, counts the attempt, compares digests, clears the counter and only then issues tokens.
 * The database rows are the state that these steps share, so their order matters when requests run
 * in parallel. Changes that may alter the answer of TokenUserActive are reported through Changed
 * after the database call has returned.
 */
#include "internal/server/service/user/user.h"

#include <algorithm>

#include <fmt/format.h>

#include "internal/server/service/auth/captcha.h"
#include "pkg/logger/logger.h"

namespace server::service::user {

namespace models = storage::db::models;
using namespace std::chrono_literals;

namespace {

bool IsBuiltin(uint64_t id) { return std::ranges::find(kBuiltinUserIDs, id) != std::end(kBuiltinUserIDs); }

// The values are given by position, so their order must follow the fields of UserItem. The
// password digest is left out, which keeps it from the replies of GetUser and GetUsers.
http_common::UserItem ItemOf(const models::User& u) {
  return {u.ID, u.Name, u.Desc, u.Role, u.CreatedAt, u.LoginTime, u.Status};
}

// The configuration holds these lifetimes as plain numbers of hours and days.
std::chrono::nanoseconds Hours(std::chrono::nanoseconds n) { return n.count() * std::chrono::nanoseconds(1h); }
// The count of the argument is taken as days, whatever its type says: a configured 7 arrives as 7
// ns and leaves as 7 * 24h = 168h. Passing a real duration here would multiply it far out of
// range.
std::chrono::nanoseconds Days(std::chrono::nanoseconds n) { return n.count() * std::chrono::nanoseconds(24h); }

}  // namespace

// Every account made here starts as an unlocked ordinary user; the request has no say in role or
// status. The name is not looked up first: the insert itself reports a duplicate, so two parallel
// requests for one name are settled by the database.
Status Service::CreateUser(const http_common::CreateUserRequest& req) {
  if (!http_common::IsPasswdValid(req.Name, req.Password, cfg_.Password.MinLength, cfg_.Password.MaxLength))
    return errcode::InvalidParams.WithDetails("invalid password syntax");
  models::User u;
  u.Name = req.Name;
  u.Passwd = Digest(req.Password);
  u.Desc = req.Desc;
  // The age of the password is counted from this moment; Login compares it with the configured
  // password lifetime.
  u.UpdatePasswdTime = db_.Now();
  u.Role = http_common::User;
  u.Status = http_common::Unlocked;
  if (Status st = u.Create(db_); !st.Ok()) {
    if (st.Is(errcode::ErrorKind::kDuplicate)) return errcode::IsExistsError;
    return st.Wrap("dbUser.Create");
  }
  return Status::OK();
}

// Reads one page of users and then the number of all users that match the same query. These are
// two separate reads, so a user added between them can be in the total and not in the page.
Expected<http_common::GetUserListResponse> Service::GetUsers(const http_common::Queries& q) {
  models::User u;
  auto users = u.List(db_, q);
  if (!users) return users.Err().Wrap("GetUsers.List");
  auto total = u.Count(db_, q.query);
  if (!total) return total.Err().Wrap("dbUser.Count");
  http_common::GetUserListResponse r;
  for (const auto& one : *users) r.Items.push_back(ItemOf(one));
  // The query must carry a pager, as it is dereferenced here. The reply repeats the caller's
  // paging values and replaces only the total.
  r.pager = *q.pager;
  r.pager.TotalRows = *total;
  return r;
}

Expected<http_common::GetUserResponse> Service::GetUser(uint64_t id) {
  models::User u;
  u.ID = id;
  if (Status st = u.GetById(db_); !st.Ok()) {
    if (st.Is(errcode::ErrorKind::kNotFound)) return errcode::NotFound;
    return st.Wrap("GetUser.GetById");
  }
  return ItemOf(u);
}

Status Service::DeleteUser(const http_common::DeleteUserRequest& req) {
  // Refused whole rather than skipped: the caller learns which ids stopped it.
  std::vector<std::string> builtin;
  for (uint64_t id : req.Ids) {
    std::string text = std::to_string(id);
    // An id that the request names twice is reported once: for the ids 1, 1, 7 the message lists
    // just 1.
    if (IsBuiltin(id) && std::ranges::find(builtin, text) == builtin.end()) builtin.push_back(text);
  }
  if (!builtin.empty())
    return errcode::InvalidParams.WithDetails(
        fmt::format("built-in users cannot be deleted: {}", fmt::join(builtin, ", ")));
  Status deleted = models::User{}.Delete(db_, req.Ids);
  // Runs before the result is examined, so the listener hears of the ids even when the delete
  // reports an error. Forgetting a cached user costs one more read, while keeping a deleted one
  // would let its tokens go on working.
  for (uint64_t id : req.Ids) Changed(id);
  if (!deleted.Ok()) return deleted.Wrap("dbUser.Delete");
  return Status::OK();
}

// The cutoff comes from the pool's clock, the same one that stamps CreatedAt in GetCaptcha. At
// 12:00 the cutoff is 11:55.
Status PurgeExpiredCaptchas(storage::db::DB& db) {
  return models::Captcha{}.DeleteCreatedBefore(db, db.Now() - kCaptchaLifetime);
}

// Within one process an address hashes to the same value each time, so its fetches meet at the
// same mutex. A hash of 130 gives stripe 130 % 64 = 2. Two addresses on one stripe merely wait for
// each other. The reference is good for as long as the CaptchaLocks object lives.
std::mutex& CaptchaLocks::For(std::string_view client_ip) {
  return stripes_[std::hash<std::string_view>{}(client_ip) % stripes_.size()];
}

Expected<http_common::GetCaptchaResponse> Service::GetCaptcha(const std::string& client_ip, CaptchaLocks& locks) {
  // Old rows go with each fetch, so the table holds only live captchas.
  if (Status st = PurgeExpiredCaptchas(db_); !st.Ok()) logger::Warnf("purge of old captchas failed: %s", st.Message());
  auth::SlideCaptcha c;
  if (Status st = c.GetCaptcha(); !st.Ok()) return st.Wrap("GetCaptcha.GetCaptcha");
  // A configured value of 0 or less falls back to the default of the section, so limit is at least
  // 1 as long as that default is positive, and limit - 1 below is not negative.
  const int limit =
      cfg_.Captcha.MaxPerAddress > 0 ? cfg_.Captcha.MaxPerAddress : config::CaptchaSection{}.MaxPerAddress;
  models::Captcha row;
  row.CaptchaKey = c.Key;
  row.Answer = c.Answer;
  row.ClientIP = client_ip;
  // Held from the eviction to the insert, so that parallel fetches cannot
  // each make room for one and all insert; the wait is for a read and two
  // writes.
  std::lock_guard one_at_a_time(locks.For(client_ip));
  // An insert that fails after the eviction has cost the address only the
  // oldest captchas, which a successful fetch would have evicted as well.
  if (auto evicted = row.KeepNewestFromClient(db_, limit - 1); !evicted) return evicted.Err().Wrap("GetCaptcha.Evict");
  // Stamped after the wait for the lock, so the lifetime does not shrink by that wait. With a
  // limit of 10 the eviction leaves at most 9 rows and this insert brings them to 10.
  row.CreatedAt = db_.Now();
  if (Status st = row.Create(db_); !st.Ok()) return st.Wrap("GetCaptcha.Create");
  return http_common::GetCaptchaResponse{
      c.Key, c.Data.ImageBase64, c.Data.TileBase64, c.Data.TileWidth, c.Data.TileHeight, c.Data.TileX, c.Data.TileY};
}

// Missing, unknown, expired and already spent keys all give CaptchaTimeoutError; only a wrong
// answer to a live captcha gives CaptchaUnmatchError. The row is removed before its age and answer
// are looked at, so each of those outcomes uses it up.
Status Service::CheckCaptcha(const http_common::LoginRequest& req) {
  if (req.CaptchaKey.empty()) return errcode::CaptchaTimeoutError;
  models::Captcha row;
  row.CaptchaKey = req.CaptchaKey;
  if (Status st = row.GetByKey(db_); !st.Ok()) {
    if (st.Is(errcode::ErrorKind::kNotFound)) return errcode::CaptchaTimeoutError;
    return st.Wrap("dbCaptcha.GetByKey");
  }
  // A captcha serves one login attempt, right or wrong: whoever removes the
  // row owns the attempt, and a parallel one finds the key gone.
  auto taken = row.Delete(db_);
  if (!taken) return taken.Err().Wrap("dbCaptcha.Delete");
  // *taken is false when a parallel attempt removed the row first. The lifetime includes its last
  // instant: a captcha created at 12:00:00 still passes at exactly 12:05:00 and fails after it.
  if (!*taken || row.CreatedAt + kCaptchaLifetime < db_.Now()) return errcode::CaptchaTimeoutError;
  if (!auth::SlideCaptcha{}.Verify(row.Answer, req.Answer).Ok()) return errcode::CaptchaUnmatchError;
  return Status::OK();
}

Expected<models::LoginErrorRecord> Service::GetOrCreateLoginErrorRecord(const std::string& name) {
  // A name has one counter row. The first failures of a name can arrive
  // together: each inserts under a locking read of the name, InnoDB rolls
  // all but one back as deadlocks, and those read the row on a retry once
  // the winner has committed.
  constexpr int kAttempts = 8;
  // The plain read comes first, so a name that already has a row needs no transaction or lock. The
  // loop ends by a return: a row, an error other than a deadlock, or the deadlock of the eighth
  // attempt.
  for (int attempt = 1;; ++attempt) {
    models::LoginErrorRecord rec;
    rec.UserName = name;
    Status st = rec.GetByUserName(db_);
    if (st.Ok()) return rec;
    if (!st.Is(errcode::ErrorKind::kNotFound)) return st.Wrap("GetByUserName");
    Status created = db_.Transaction([&](storage::db::Tx& tx) {
      // The row may have appeared since the plain read. If so, rec now holds it, the transaction
      // ends without an insert and the caller gets the existing counter.
      Status locked = rec.GetByUserNameForUpdate(tx);
      if (locked.Ok()) return locked;
      if (!locked.Is(errcode::ErrorKind::kNotFound)) return locked.Wrap("GetByUserName");
      // Starts from a fresh record, so nothing that the failed reads may have left in rec goes
      // into the new row.
      rec = models::LoginErrorRecord{};
      rec.UserName = name;
      Status inserted = rec.Create(tx);
      return inserted.Ok() ? inserted : inserted.Wrap("LoginErrorRecord.Create");
    });
    if (created.Ok()) return rec;
    if (attempt == kAttempts || !storage::db::IsDeadlock(created)) return created;
    storage::db::PauseAfterDeadlock(attempt);
  }
}

// Increment gets the limit and does the counting in the database, so the result does not depend on
// the Times value that a request read earlier.
Expected<std::optional<uint8_t>> Service::CountAttempt(const std::string& name) {
  models::LoginErrorRecord rec;
  rec.UserName = name;
  return rec.Increment(db_, kMaxLoginFailures);
}

Status Service::FailedLogin(const std::string& name, std::optional<uint8_t> count, uint64_t id) {
  // With a limit of 5, the counts 1 to 4 are plain login errors. A count of 5, or no count because
  // the limit was reached before, goes on to lock the user.
  if (count && *count < kMaxLoginFailures) return errcode::LoginError;
  Status locked = models::User{}.UpdateStatus(db_, name, http_common::Locked);
  // Told before the error check, so the listener drops its entry even when the lock reported a
  // failure. The id is 0 when the caller did not know the user.
  Changed(id);
  if (!locked.Ok()) return locked.Wrap("UpdateStatus");
  return errcode::LoginErrorTooManyTimes;
}

Status Service::UpdateLoginRecord(models::LoginErrorRecord& record, const std::string& name, bool success) {
  if (success) {
    record.UserName = name;
    record.Times = 0;
    if (Status st = record.Update(db_); !st.Ok()) return st.Wrap("Update");
    return Status::OK();
  }
  auto count = CountAttempt(name);
  if (!count) return count.Err().Wrap("Update");
  // Without a count the limit had been reached before this attempt, and record.Times keeps the
  // value it was read with.
  if (*count) record.Times = **count;
  return FailedLogin(name, *count, 0);
}

// Coded errors of the helpers are passed on unwrapped, so that the caller can still tell a wrong
// password from a locked account. No token is made until the counter has been cleared.
Expected<http_common::LoginResponse> Service::Login(const http_common::LoginRequest& req) {
  if (Status st = CheckCaptcha(req); !st.Ok()) return st;

  auto record = GetOrCreateLoginErrorRecord(req.Name);
  if (!record) return record.Err().Wrap("GetOrCreateLoginErrorRecord");
  // A full counter normally ends the login before the user row or the password is looked at. The
  // exception is the built-in admin, whose lockout may have run out; the login then goes on as
  // usual with the cleared counter in the database.
  if (record->Times >= kMaxLoginFailures) {
    auto lifted = LiftAdminLockout(req.Name);
    if (!lifted) return lifted.Err().Wrap("LiftAdminLockout");
    if (!*lifted) return errcode::LoginErrorTooManyTimes;
  }

  models::User u;
  u.Name = req.Name;
  if (Status st = u.GetByUserName(db_); !st.Ok()) {
    if (!st.Is(errcode::ErrorKind::kNotFound)) return st.Wrap("GetByUserName");
    // An unknown name counts like a wrong password, so names cannot be probed.
    Status failed = UpdateLoginRecord(*record, req.Name, false);
    return failed.Coded() ? failed : failed.Wrap("UpdateLoginRecord");
  }
  // Checked before the attempt is counted, so tries on an account that is already locked leave its
  // counter alone.
  if (u.Status == http_common::Locked) return errcode::LoginForbiddenError;

  auto count = CountAttempt(req.Name);
  if (!count) return count.Err().Wrap("UpdateLoginRecord: Update");
  // Without a count the attempt is refused even if the password is right: parallel attempts have
  // used up the limit. The test for it stands first, so the digest is then not computed.
  if (!*count || Digest(req.Password) != u.Passwd) {
    Status failed = FailedLogin(req.Name, *count, u.ID);
    return failed.Coded() ? failed : failed.Wrap("UpdateLoginRecord");
  }
  // Takes back the failure that CountAttempt booked in advance. Without this step five correct
  // logins would add up to a lockout.
  if (Status st = UpdateLoginRecord(*record, req.Name, true); !st.Ok()) return st.Wrap("UpdateLoginRecord");

  auto token = IssueToken(u);
  if (!token) return token.Err();
  http_common::LoginResponse r;
  // The digest part is the same at each login of this user; the 16 characters from RandStr are
  // what tell one login's refresh token from another's.
  r.RefreshToken = utils::Sha256Sum(u.Name, cfg_.Password.Salt) + utils::RandStr(16);
  models::Token row;
  row.UserID = u.ID;
  row.RefreshToken = r.RefreshToken;
  if (Status st = row.Create(db_); !st.Ok()) return st.Wrap("dbToken.Create");
  if (Status st = u.UpdateLoginTime(db_); !st.Ok()) return st.Wrap("UpdateLoginTime");
  // One reading of the clock serves both the expiry time and the password age, so the two values
  // in a reply agree.
  auto now = db_.Now();
  r.ID = u.ID;
  r.Token = std::move(*token);
  r.Role = u.Role;
  r.ExpireTime = ExpireTime(now);
  r.PasswdTimeout = utils::TimeOut(u.UpdatePasswdTime, Days(cfg_.Password.Timeout), [now] { return now; });
  return r;
}

// False covers three cases that all leave the lockout in force: no such user, a user other than
// the built-in admin or one not locked, and a lockout that is too young. The status and the
// counter are changed in one transaction, as an unlocked admin with a full counter would still be
// turned away by Login.
Expected<bool> Service::LiftAdminLockout(const std::string& name) {
  models::User u;
  u.Name = name;
  if (Status st = u.GetByUserName(db_); !st.Ok()) {
    if (st.Is(errcode::ErrorKind::kNotFound)) return false;
    return st;
  }
  if (u.ID != kAdminUserID || u.Status != http_common::Locked) return false;
  // The lock was the last change of the admin's row: nobody else can
  // change it while it is locked out. Of parallel attempts, the one whose
  // conditional update took effect clears the counter.
  bool lifted = false;
  Status st = db_.Transaction([&](storage::db::Tx& tx) -> Status {
    // With a lock set at 12:00, an attempt at 12:20 uses the cutoff 11:50 and changes nothing; one
    // at 12:31 uses 12:01 and unlocks.
    auto n = u.UnlockIfLockedBefore(tx, db_.Now() - kAdminLockout);
    if (!n) return n.Err();
    // No row changed means too early or already lifted by a parallel attempt. The transaction ends
    // well and lifted stays false.
    if (!*n) return Status::OK();
    lifted = true;
    models::LoginErrorRecord record;
    record.UserName = name;
    record.Times = 0;
    return record.Update(tx);
  });
  // Waits for the transaction to return, since a listener told earlier could read the old status
  // again. The flag is set inside the transaction, so the notice also goes out when a later step
  // of it failed.
  if (lifted) Changed(u.ID);
  if (!st.Ok()) return st;
  if (lifted) logger::Infof("the lockout of user %s has lifted itself", name);
  return lifted;
}

// The name, id and role are fixed in the token when it is signed; TokenUserActive is the check
// that still looks at the current row. The configured number of hours is converted to whole
// seconds for Generate.
Expected<std::string> Service::IssueToken(const models::User& u) const {
  auto t = auth::Generate(cfg_.Token.SigningKey, db_.Now(), u.Name, u.ID, u.Role,
                          std::chrono::duration_cast<std::chrono::seconds>(Hours(cfg_.Token.TokenTimeout)));
  if (!t) return t.Err().Wrap("Generate");
  return t;
}

// Reports the expiry 10 seconds before the full lifetime is over, so a client that goes by it
// renews while the token still works. With a lifetime of 2 hours and now at 12:00:00 the reply
// says 13:59:50.
utils::TimePoint Service::ExpireTime(utils::TimePoint now) const { return now + Hours(cfg_.Token.TokenTimeout) - 10s; }

// Shared by the methods that start from a user id: a missing user becomes the coded NotFound, any
// other failure is wrapped with the caller's step name.
Expected<models::User> Service::LoadUser(uint64_t id, std::string_view step) {
  models::User u;
  u.ID = id;
  if (Status st = u.GetById(db_); !st.Ok()) {
    if (st.Is(errcode::ErrorKind::kNotFound)) return errcode::NotFound;
    return st.Wrap(step);
  }
  return u;
}

// The user is read before the refresh token, so a deleted or locked user gets no new login token
// even with a refresh token that is still stored. The refresh token itself is kept and goes on
// serving.
Expected<http_common::RefreshTokenResponse> Service::RefreshToken(const http_common::RefreshTokenRequest& req) {
  auto u = LoadUser(req.UserID, "dbUser.GetById");
  if (!u) return u.Err();
  if (u->Status == http_common::Locked) return errcode::LoginForbiddenError;
  models::Token row;
  row.RefreshToken = req.RefreshToken;
  if (Status st = row.GetByToken(db_); !st.Ok()) {
    if (st.Is(errcode::ErrorKind::kNotFound)) return errcode::UnauthorizedTokenTimeout;
    return st.Wrap("dbToken.GetByToken");
  }
  // Another user's token is refused and left for its owner.
  if (row.UserID != req.UserID) return errcode::UnauthorizedTokenTimeout;
  // The age counts from UpdatedAt and not from the login. An expired row is deleted on the way,
  // but a failed delete is only logged, because the refusal stands either way.
  if (utils::TimeOut(row.UpdatedAt, Days(cfg_.Token.RefreshTokenTimeout), [this] { return db_.Now(); })) {
    if (Status st = row.DeleteByToken(db_); !st.Ok())
      logger::Warnf("delete of an expired refresh token failed: %s", st.Message());
    return errcode::UnauthorizedTokenTimeout;
  }
  // Written before the new login token is signed, so a failed write gives the caller an error and
  // no token.
  if (Status st = row.UpdateTime(db_); !st.Ok()) return st.Wrap("dbToken.UpdateTime");
  auto token = IssueToken(*u);
  if (!token) return token.Err();
  return http_common::RefreshTokenResponse{std::move(*token), ExpireTime(db_.Now())};
}

Status Service::Logout(const http_common::LogoutRequest& req) {
  models::Token row;
  row.RefreshToken = req.RefreshToken;
  if (Status st = row.DeleteByToken(db_); !st.Ok()) return st.Wrap("dbToken.DeleteByToken");
  return Status::OK();
}

// Both refusals come before any read, so they hold whether or not the user exists.
Status Service::UpdateUserStatus(const http_common::UpdateUserStatusRequest& req, uint64_t caller_id) {
  if (req.ID == kAdminUserID)
    return errcode::InvalidParams.WithDetails("the built-in admin's status cannot be changed");
  if (req.ID == caller_id) return errcode::InvalidParams.WithDetails("one's own status cannot be changed");
  auto u = LoadUser(req.ID, "dbUser.GetById");
  if (!u) return u.Err();
  auto record = GetOrCreateLoginErrorRecord(u->Name);
  if (!record) return record.Err().Wrap("dbLoginRecord.GetByUserName");
  u->Status = req.Status;
  record->Times = 0;
  // Carries out locking as well as unlocking, despite its name: the status comes from the request,
  // and the counter handed over is 0 in both cases. The row must exist by now, which is why the
  // record was fetched or created above.
  Status st = u->UnlockUser(db_, *record);
  // Told whatever the outcome, before the status is returned, so that a cached answer is not kept
  // after a change whose result is in doubt.
  Changed(u->ID);
  return st;
}

Status Service::UpdateUserDesc(const http_common::UpdateUserDescRequest& req, models::User* before) {
  auto u = LoadUser(req.ID, "dbUser.GetById");
  if (!u) return u.Err();
  // Copied before Desc is overwritten. The caller therefore has the old row even when the update
  // below fails.
  if (before) *before = *u;
  u->Desc = req.Desc;
  if (Status st = u->UpdateDesc(db_); !st.Ok()) return st.Wrap("dbUser.UpdateDesc");
  return Status::OK();
}

// The new password is checked against the syntax rule first, so a request with both a bad new
// password and a wrong old one gets the syntax error. The rule also takes the name, which comes
// from the stored row and not from the request.
Status Service::UpdateUserPasswd(const http_common::UpdatePasswdRequest& req) {
  auto u = LoadUser(req.ID, "dbUser.GetById");
  if (!u) return u.Err();
  if (!http_common::IsPasswdValid(u->Name, req.NewPasswd, cfg_.Password.MinLength, cfg_.Password.MaxLength))
    return errcode::InvalidParams.WithDetails("invalid password syntax");
  if (Digest(req.OldPasswd) != u->Passwd) return errcode::OldPasswdNotMatchError;
  u->Passwd = Digest(req.NewPasswd);
  u->UpdatePasswdTime = db_.Now();
  if (Status st = u->UpdatePasswd(db_); !st.Ok()) return st.Wrap("dbUser.UpdatePasswd");
  return Status::OK();
}

// Differs from UpdateUserPasswd in that no old password is asked for. The password age starts anew
// here too.
Status Service::UpdateUserPasswdByAdmin(const http_common::UpdatePasswdByAdminRequest& req) {
  auto u = LoadUser(req.ID, "dbUser.GetById");
  if (!u) return u.Err();
  if (!http_common::IsPasswdValid(u->Name, req.NewPasswd, cfg_.Password.MinLength, cfg_.Password.MaxLength))
    return errcode::InvalidParams.WithDetails("invalid password syntax");
  u->Passwd = Digest(req.NewPasswd);
  u->UpdatePasswdTime = db_.Now();
  if (Status st = u->UpdatePasswd(db_); !st.Ok()) return st.Wrap("dbUser.UpdatePasswd");
  return Status::OK();
}

// A user that is gone is a plain false and not an error. Other failures are returned as errors, so
// the caller can tell an inactive user from a check that could not be made.
Expected<bool> Service::TokenUserActive(uint64_t user_id) {
  models::User u;
  u.ID = user_id;
  auto status = u.GetStatusById(db_);
  if (!status) {
    if (status.Err().Is(errcode::ErrorKind::kNotFound)) return false;
    logger::Errorf("token user check: %s", status.Message());
    return status.Err();
  }
  return *status != http_common::Locked;
}

}  // namespace server::service::user
