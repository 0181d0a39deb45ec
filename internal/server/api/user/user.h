// The handlers of the group "/users": captcha, login, logout, token
// refresh, and the administration of accounts and passwords.
#pragma once

#include <memory>

#include "internal/server/api/deps.h"
#include "internal/server/service/user/user.h"
#include "pkg/web/web.h"

namespace server::api::user {

class User {
 public:
  explicit User(const Deps& deps) : db_(*deps.db), cfg_(*deps.config), changed_(deps.user_changed) {}

  void GetCaptcha(web::Context& c) const;           // GET /users/captcha
  void Login(web::Context& c) const;                // POST /users/login
  void Logout(web::Context& c) const;               // DELETE /users/logout
  void Create(web::Context& c) const;               // POST /users
  void Delete(web::Context& c) const;               // DELETE /users
  void List(web::Context& c) const;                 // GET /users
  void Get(web::Context& c) const;                  // GET /users/:id, an admin's or one's own
  void RefreshToken(web::Context& c) const;         // PUT /users/token
  void UpdatePasswd(web::Context& c) const;         // PUT /users/passwd, the caller's own
  void UpdatePasswdByAdmin(web::Context& c) const;  // PUT /users/passwdbyadmin
  void UpdateUserStatus(web::Context& c) const;     // PUT /users/status, never the admin's or one's own
  void UpdateUserDesc(web::Context& c) const;       // PUT /users/desc

  // The URL queries the handlers read.
  static const QuerySpec& ListQuery();

 private:
  storage::db::DB& db_;
  const config::ServerConfig& cfg_;
  UserChanged changed_;  // told of deletions, locks and unlocks
  // Shared by every captcha fetch this group serves: the router builds the
  // group once.
  std::shared_ptr<service::user::CaptchaLocks> captcha_locks_ = std::make_shared<service::user::CaptchaLocks>();
};

}  // namespace server::api::user
