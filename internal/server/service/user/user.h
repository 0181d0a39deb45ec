// Operator accounts: login with the captcha and the lockout counter, login
// and refresh tokens, the user list and records, creation and deletion,
// status, description and passwords.
//
// Failures that callers must tell apart are coded errors (errcode), returned
// as they are; every other failure is wrapped with the name of the step that
// failed ("dbToken.Create: ...").
//
// A login spends its captcha at the first check, right or wrong, so one
// solved captcha buys one password guess; the failed-login count is taken
// before the password is compared, so parallel guesses cannot pass the
// limit. Nobody changes the status of the built-in admin or of their own
// account.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/server/service/auth/token.h"
#include "pkg/config/config.h"
#include "pkg/errcode/status.h"
#include "pkg/http-common/user.h"
#include "pkg/storage/db/db.h"
#include "pkg/storage/db/models/user.h"

namespace server::service::user {

using errcode::Expected;
using errcode::Status;

// How long a captcha may wait for its login: a key older than this is
// expired, and rows older than this are purged.
inline constexpr std::chrono::minutes kCaptchaLifetime{5};
// Failed logins in a row that lock an account.
inline constexpr uint8_t kMaxLoginFailures = 5;
// The built-in accounts (admin, securitor, auditor), which cannot be deleted.
inline constexpr uint64_t kBuiltinUserIDs[] = {1, 2, 3};
// The built-in admin: the one account that can unlock others, so nobody can
// lock it, and a lockout by failed logins lifts itself after this long.
inline constexpr uint64_t kAdminUserID = 1;
inline constexpr std::chrono::minutes kAdminLockout{30};

// Removes the captchas older than kCaptchaLifetime, which no login takes
// any more: for the periodic jobs, so that rows go also when nobody fetches.
Status PurgeExpiredCaptchas(storage::db::DB& db);

// Told of a user whose token check may answer otherwise now (deleted,
// locked, unlocked), once the change has committed and before the reply;
// 0 when the id is not known. The server's user-status cache forgets the
// user then.
using StatusChanged = std::function<void(uint64_t user_id)>;

// Makes the eviction of a client address's oldest captchas and the insert
// of its new one a single step, so that parallel fetches from one address
// cannot each make room for one under Captcha.MaxPerAddress and all insert,
// passing the limit together. The locks live in this process's memory: the
// limit holds for the fetches one server process serves, which is every
// fetch of an installation with one server.
// Addresses share a lock only when they fall on the same stripe.
class CaptchaLocks {
 public:
  std::mutex& For(std::string_view client_ip);

 private:
  std::array<std::mutex, 64> stripes_;
};

class Service {
 public:
  // Times come from the pool's clock; the configuration gives the token
  // key, lifetimes, the password rule and the salt.
  Service(storage::db::DB& db, const config::ServerConfig& cfg, StatusChanged changed = nullptr)
      : db_(db), cfg_(cfg), changed_(std::move(changed)) {}

  Status CreateUser(const http_common::CreateUserRequest& req);
  Expected<http_common::GetUserListResponse> GetUsers(const http_common::Queries& q);
  Expected<http_common::GetUserResponse> GetUser(uint64_t id);
  // Refuses a list that names a built-in account (InvalidParams naming
  // those ids) and deletes nothing then.
  Status DeleteUser(const http_common::DeleteUserRequest& req);

  // Draws a captcha and stores its answer under a new key, for the client
  // at `client_ip`. Captchas come without a login and each is a row, so an
  // address holds at most Captcha.MaxPerAddress unspent ones: a fetch
  // beyond them deletes the address's oldest, which then no longer log in.
  // Nobody is refused: the users behind one address (a NAT, a proxy) get
  // captchas however fast one of them fetches. The eviction and the insert
  // run under the address's lock of `locks`, which every fetch of the
  // process shares.
  Expected<http_common::GetCaptchaResponse> GetCaptcha(const std::string& client_ip, CaptchaLocks& locks);
  Expected<http_common::LoginResponse> Login(const http_common::LoginRequest& req);
  // The counter row of a typed name, created with 0 when there is none.
  Expected<storage::db::models::LoginErrorRecord> GetOrCreateLoginErrorRecord(const std::string& name);
  // A success sets the counter of `name` to 0 (and `record.Times`). A
  // failure counts one in the database and answers LoginError, or
  // LoginErrorTooManyTimes when it made the count reach the limit (then the
  // user of that name is locked) or the limit was already reached.
  Status UpdateLoginRecord(storage::db::models::LoginErrorRecord& record, const std::string& name, bool success);

  Expected<http_common::RefreshTokenResponse> RefreshToken(const http_common::RefreshTokenRequest& req);
  // Deletes the refresh token's rows; none is no error.
  Status Logout(const http_common::LogoutRequest& req);

  // Locks or unlocks; unlocking clears the counter. A user who never tried
  // to log in gets a counter row, so any user can be locked, but for the
  // built-in admin and the caller itself (InvalidParams): either would lock
  // out the one who can undo it.
  Status UpdateUserStatus(const http_common::UpdateUserStatusRequest& req, uint64_t caller_id);
  // `before`, when given, receives the user's row as read before the change
  // (its ID stays 0 when no row was read).
  Status UpdateUserDesc(const http_common::UpdateUserDescRequest& req, storage::db::models::User* before = nullptr);
  // The caller's own password; the handler has checked that `req.ID` is the
  // caller.
  Status UpdateUserPasswd(const http_common::UpdatePasswdRequest& req);
  // Another user's password; the password rule applies as everywhere.
  Status UpdateUserPasswdByAdmin(const http_common::UpdatePasswdByAdminRequest& req);

  // What every request with a login token needs to know: true when the
  // token's user still exists and is not locked. One read by primary key.
  Expected<bool> TokenUserActive(uint64_t user_id);

 private:
  Status CheckCaptcha(const http_common::LoginRequest& req);
  // One more failure for `name`, counted before the password is compared so
  // that parallel guesses can never make more than the limit; nullopt when
  // the limit was reached already.
  Expected<std::optional<uint8_t>> CountAttempt(const std::string& name);
  // The answer to a failure that CountAttempt counted.
  // `id` is the user's when known, 0 otherwise.
  Status FailedLogin(const std::string& name, std::optional<uint8_t> count, uint64_t id);
  void Changed(uint64_t id) const {
    if (changed_) changed_(id);
  }
  // Lifts the built-in admin's lockout once kAdminLockout has passed since
  // it was locked; true when the admin may try again.
  Expected<bool> LiftAdminLockout(const std::string& name);
  Expected<storage::db::models::User> LoadUser(uint64_t id, std::string_view step);
  Expected<std::string> IssueToken(const storage::db::models::User& u) const;
  utils::TimePoint ExpireTime(utils::TimePoint now) const;
  std::string Digest(std::string_view password) const { return utils::Sha256Sum(password, cfg_.Password.Salt); }

  storage::db::DB& db_;
  const config::ServerConfig& cfg_;
  const StatusChanged changed_;
};

}  // namespace server::service::user
