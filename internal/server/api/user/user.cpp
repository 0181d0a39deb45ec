#include "internal/server/api/user/user.h"

#include <charconv>
#include <optional>

#include "internal/server/service/service-common/service_common.h"
#include "internal/server/service/user/user.h"
#include "pkg/logger/logger.h"
#include "pkg/query/query.h"
#include "pkg/response/response.h"
#include "pkg/web/bind.h"

namespace server::api::user {

namespace svc = service::user;
using errcode::Status;

namespace {

// A JSON syntax error quotes the text it stopped at, which may be a
// password: that part never reaches the log or the reply.
std::string BindFailureText(const Status& st) {
  std::string text = st.Message();
  if (auto at = text.find("; last read:"); at != std::string::npos) text.erase(at);
  return text;
}

// Binds the body into `req`; a failure is logged and answered InvalidParams
// with the failure's text (or without details when `with_details` is false).
template <class Req>
bool Bind(web::Context& c, Req& req, bool with_details = true) {
  Status st = web::BindJSON(c, req);
  if (st.Ok()) return true;
  std::string text = BindFailureText(st);
  logger::Errorf("bad request: %s", text);
  response::HttpErrorResponse(c, with_details ? errcode::InvalidParams.WithDetails(text) : errcode::InvalidParams);
  return false;
}

// A coded failure is answered as it is; anything else is logged with the
// handler's line and answered ServerError.
void Fail(web::Context& c, const Status& st, const char* log_format) {
  if (const errcode::Error* coded = st.Coded()) return response::HttpErrorResponse(c, *coded);
  logger::Errorf(log_format, st.Message());
  response::HttpErrorResponse(c, errcode::ServerError);
}

std::optional<svc::Service> Service(web::Context& c, const char* log_format) {
  storage::db::DB* db = service::service_common::SharedDB();
  if (!db) {
    Fail(c, Status::Fail("the database is not open"), log_format);
    return std::nullopt;
  }
  return svc::Service(*db);
}

// The common shape: bind, call the service, answer Success or the failure.
template <class Req>
void Run(web::Context& c, const char* log_format, Status (svc::Service::*op)(const Req&)) {
  Req req;
  if (!Bind(c, req)) return;
  auto s = Service(c, log_format);
  if (!s) return;
  if (Status st = ((*s).*op)(req); !st.Ok()) return Fail(c, st, log_format);
  response::HttpResponse(c, errcode::Success);
}

template <class T>
void Reply(web::Context& c, const errcode::Expected<T>& r, const char* log_format) {
  if (!r) return Fail(c, r.Err(), log_format);
  response::HttpResponseWithData(c, http_common::ToJSON(*r));
}

// The same for operations that answer with data.
template <class Req, class Resp>
void Run(web::Context& c, const char* log_format, errcode::Expected<Resp> (svc::Service::*op)(const Req&)) {
  Req req;
  if (!Bind(c, req)) return;
  auto s = Service(c, log_format);
  if (!s) return;
  Reply(c, ((*s).*op)(req), log_format);
}

}  // namespace

void User::GetCaptcha(web::Context& c) const {
  constexpr const char* kLog = "GetCaptcha error: %s";
  auto s = Service(c, kLog);
  if (!s) return;
  auto r = s->GetCaptcha();
  if (!r) {
    // Answered without its code: the browser only needs to fetch again.
    logger::Errorf(kLog, r.Message());
    return response::HttpErrorResponse(c, errcode::ServerError);
  }
  response::HttpResponseWithData(c, http_common::ToJSON(*r));
}

void User::Login(web::Context& c) const { Run(c, "Login error: %s", &svc::Service::Login); }

void User::Logout(web::Context& c) const { Run(c, "Logout error: %s", &svc::Service::Logout); }

void User::Create(web::Context& c) const { Run(c, "CreateUser error: %s", &svc::Service::CreateUser); }

void User::Delete(web::Context& c) const {
  constexpr const char* kLog = "DeleteUser error: %s";
  http_common::DeleteUserRequest req;
  if (!Bind(c, req, false)) return;
  if (req.Ids.empty()) return response::HttpErrorResponse(c, errcode::InvalidParams);
  auto s = Service(c, kLog);
  if (!s) return;
  if (Status st = s->DeleteUser(req); !st.Ok()) return Fail(c, st, kLog);
  response::HttpResponse(c, errcode::Success);
}

void User::List(web::Context& c) const {
  constexpr const char* kLog = "GetUsers error: %s";
  auto s = Service(c, kLog);
  if (!s) return;
  Reply(c, s->GetUsers(query::GetQuery(c.QueryPairs())), kLog);
}

void User::Get(web::Context& c) const {
  constexpr const char* kLog = "GetUser error: %s";
  std::string param = c.Param("id");
  if (param.empty()) return response::HttpErrorResponse(c, errcode::InvalidParams);
  uint64_t id = 0;
  auto [end, ec] = std::from_chars(param.data(), param.data() + param.size(), id);
  if (ec != std::errc() || end != param.data() + param.size()) {
    std::string why = ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax";
    std::string text = "strconv.ParseUint: parsing \"" + param + "\": " + why;
    logger::Errorf("bad request: %s", text);
    return response::HttpErrorResponse(c, errcode::InvalidParams.WithDetails(text));
  }
  auto s = Service(c, kLog);
  if (!s) return;
  Reply(c, s->GetUser(id), kLog);
}

void User::RefreshToken(web::Context& c) const { Run(c, "RefreshToken error: %s", &svc::Service::RefreshToken); }

void User::UpdatePasswd(web::Context& c) const {
  constexpr const char* kLog = "UpdateUserPasswd error: %s";
  http_common::UpdatePasswdRequest req;
  if (!Bind(c, req)) return;
  // Only one's own password: administrators use passwdbyadmin for others.
  const uint64_t* caller = c.Get<uint64_t>("userid");
  if (!caller || *caller != req.ID) return response::HttpErrorResponse(c, errcode::ForbiddenError);
  auto s = Service(c, kLog);
  if (!s) return;
  if (Status st = s->UpdateUserPasswd(req); !st.Ok()) return Fail(c, st, kLog);
  response::HttpResponse(c, errcode::Success);
}

void User::UpdatePasswdByAdmin(web::Context& c) const {
  Run(c, "UpdateUserPasswdByAdmin error: %s", &svc::Service::UpdateUserPasswdByAdmin);
}

void User::UpdateUserStatus(web::Context& c) const {
  Run(c, "UpdateUserStatus error: %s", &svc::Service::UpdateUserStatus);
}

void User::UpdateUserDesc(web::Context& c) const { Run(c, "UpdateUserDesc error: %s", &svc::Service::UpdateUserDesc); }

}  // namespace server::api::user
