/*
 * Turns each HTTP request on user accounts into one service call and one reply. Most handlers go
 * through Run; those that need a path id, a check on the caller or a row for the audit spell out
 * the same steps themselves. A step that fails ends the handler before the service is reached. The
 * service object lives for one request only, while the database, the configuration and the captcha
 * locks outlive it in User.
 */
#include "internal/server/api/user/user.h"

#include "internal/server/api/handler.h"
#include "internal/server/service/audit/recorder.h"
#include "internal/server/service/auth/access.h"
#include "internal/server/service/user/user.h"
#include "pkg/logger/logger.h"
#include "pkg/response/response.h"
#include "pkg/storage/db/models/user.h"

namespace server::api::user {

namespace svc = service::user;

namespace {

// The common shape: bind, call the service, answer Success or the data.
template <class Req, class Op>
void Run(web::Context& c, const char* log_format, svc::Service s, Op op) {
  Call call(c, log_format);
  Req req;
  if (!call.Bind(req)) return;
  // A call through a member pointer takes no default arguments, so op must accept the request
  // alone. UpdateUserStatus also passes the caller's id and therefore does not use Run.
  call.Reply((s.*op)(req));
}

}  // namespace

void User::GetCaptcha(web::Context& c) const {
  constexpr const char* kLog = "GetCaptcha error: %s";
  // The service is a temporary, so the locks come from User, where concurrent fetches meet on the
  // same object.
  auto r = svc::Service(db_, cfg_).GetCaptcha(c.ClientIP(), *captcha_locks_);
  if (!r) {
    // Answered without its cause: the browser only needs to fetch again.
    logger::Errorf(kLog, r.Message());
    return response::HttpErrorResponse(c, errcode::ServerError);
  }
  Call(c, kLog).Data(*r);
}

void User::Login(web::Context& c) const {
  Run<http_common::LoginRequest>(c, "Login error: %s", svc::Service(db_, cfg_, changed_), &svc::Service::Login);
}

void User::Logout(web::Context& c) const {
  Run<http_common::LogoutRequest>(c, "Logout error: %s", svc::Service(db_, cfg_), &svc::Service::Logout);
}

void User::Create(web::Context& c) const {
  Run<http_common::CreateUserRequest>(c, "CreateUser error: %s", svc::Service(db_, cfg_), &svc::Service::CreateUser);
}

void User::Delete(web::Context& c) const {
  Call call(c, "DeleteUser error: %s");
  http_common::DeleteUserRequest req;
  if (!call.Bind(req, false)) return;
  // An empty id list is refused here, so the service is always given at least one id.
  if (req.Ids.empty()) return call.Fail(errcode::InvalidParams);
  call.Reply(svc::Service(db_, cfg_, changed_).DeleteUser(req));
}

const QuerySpec& User::ListQuery() {
  // Built on the first call from the model's schema and kept, so the returned reference stays
  // valid.
  static const QuerySpec query_params = ListSpec(storage::db::models::User::Schema().def());
  return query_params;
}

void User::List(web::Context& c) const {
  Call call(c, "GetUsers error: %s");
  auto q = call.ListQuery(cfg_.Page, ListQuery());
  if (!q) return;
  call.Reply(svc::Service(db_, cfg_).GetUsers(*q));
}

void User::Get(web::Context& c) const {
  Call call(c, "GetUser error: %s");
  auto id = call.PathID("id");
  if (!id) return;
  // Everyone may read a user record, but only an admin another's.
  const web::Caller* caller = c.GetCaller();
  // Checked before the read: a refused caller gets the same answer whether or not the id exists.
  if (!caller || !service::auth::IsSelf(caller->role, *id, caller->id)) return call.Fail(errcode::ForbiddenError);
  call.Reply(svc::Service(db_, cfg_).GetUser(*id));
}

void User::RefreshToken(web::Context& c) const {
  Run<http_common::RefreshTokenRequest>(c, "RefreshToken error: %s", svc::Service(db_, cfg_),
                                        &svc::Service::RefreshToken);
}

void User::UpdatePasswd(web::Context& c) const {
  Call call(c, "UpdateUserPasswd error: %s");
  http_common::UpdatePasswdRequest req;
  if (!call.Bind(req)) return;
  // Only one's own password: administrators use passwdbyadmin for others.
  const web::Caller* caller = c.GetCaller();
  // The id to compare comes from the body, so this check has to follow Bind.
  if (!caller || caller->id != req.ID) return call.Fail(errcode::ForbiddenError);
  call.Reply(svc::Service(db_, cfg_).UpdateUserPasswd(req));
}

void User::UpdatePasswdByAdmin(web::Context& c) const {
  Run<http_common::UpdatePasswdByAdminRequest>(c, "UpdateUserPasswdByAdmin error: %s", svc::Service(db_, cfg_),
                                               &svc::Service::UpdateUserPasswdByAdmin);
}

void User::UpdateUserStatus(web::Context& c) const {
  Call call(c, "UpdateUserStatus error: %s");
  http_common::UpdateUserStatusRequest req;
  if (!call.Bind(req)) return;
  const web::Caller* caller = c.GetCaller();
  // A request without a caller is passed on with id 0.
  call.Reply(svc::Service(db_, cfg_, changed_).UpdateUserStatus(req, caller ? caller->id : 0));
}

void User::UpdateUserDesc(web::Context& c) const {
  Call call(c, "UpdateUserDesc error: %s");
  http_common::UpdateUserDescRequest req;
  if (!call.Bind(req)) return;
  storage::db::models::User before;
  errcode::Status st = svc::Service(db_, cfg_).UpdateUserDesc(req, &before);
  // The audit step describes the change from the row read here.
  if (before.ID != 0) service::audit::KeepRowBefore(c, before.ID, before);
  // The reply comes last and carries any status: a row that was read is kept even when the update
  // then failed.
  call.Reply(st);
}

}  // namespace server::api::user
