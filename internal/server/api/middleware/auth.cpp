#include <charconv>
#include <memory>

#include "internal/server/api/middleware/middleware.h"
#include "internal/server/service/auth/access.h"
#include "internal/server/service/auth/signature.h"
#include "internal/server/service/auth/token.h"
#include "pkg/logger/logger.h"
#include "pkg/response/response.h"

namespace server::api::middleware {

namespace auth = service::auth;

errcode::Expected<web::Handler> Auth(const Deps& deps) {
  if (!deps.user_check) return errcode::Status::Fail("the login-token step needs a user check");
  if (!deps.config) return errcode::Status::Fail("the login-token step needs the configuration");
  // One guard for the three command-line routes: failed signature checks
  // are limited per source address.
  auto guard = std::make_shared<auth::SignatureGuard>();
  return web::Handler([key = deps.config->Token.SigningKey, cli_code = deps.config->CliAccessCode, guard,
                       clock = deps.clock, check = deps.user_check, peek = deps.user_peek](web::Context& c) {
    auto refuse = [&c](const errcode::Error& err) {
      response::HttpErrorResponse(c, err);
      c.Abort();
    };
    // The decoded path that the router matched: the access decision and the
    // route that runs can never disagree, and the query takes no part.
    const std::string& path = c.Path();
    const std::string& method = c.Method();
    if (auth::IsInWhiteList(path, method)) {
      // The command-line routes need no token but the signature, checked
      // here so that a request without a valid one is refused before its
      // audit step records anything.
      if (!auth::IsSignedRoute(c.FullPath(), method)) return;
      if (!c.MayBlock()) return c.Defer();
      switch (guard->Check(c.ClientIP(), c.Header("X-Signature"), cli_code)) {
        case auth::SignatureGuard::Verdict::kValid:
          c.Set(auth::kSignatureChecked, true);
          return;
        case auth::SignatureGuard::Verdict::kInvalid:
          logger::Errorf("命令行启动容器，验证密钥失败");
          return refuse(errcode::UnauthorizedCliError);
        case auth::SignatureGuard::Verdict::kLimited:
          return refuse(errcode::TooManyRequests);
      }
      return;
    }

    std::string token = c.Header("Authorization");
    if (token.starts_with("Bearer ")) token.erase(0, 7);
    auto claims = auth::Parse(key, clock(), token);
    if (!claims) {
      return refuse(claims.Err().Is(errcode::ErrorKind::kTimedOut) ? errcode::UnauthorizedTokenTimeout
                                                                   : errcode::UnauthorizedTokenError);
    }
    // On an I/O thread only a known answer will do; the rest waits on a worker.
    std::optional<errcode::Status> user;
    if (c.MayBlock()) {
      user = check(claims->ID);
    } else if (peek) {
      user = peek(claims->ID);
    }
    if (!user) return c.Defer();
    if (!user->Ok()) return refuse(user->Coded() ? *user->Coded() : errcode::UnauthorizedTokenError);
    if (!auth::IsAllowed(claims->Role, path, method)) return refuse(errcode::ForbiddenError);
    if (std::string uid = c.Param("userid"); !uid.empty()) {
      uint64_t id = 0;
      auto [end, ec] = std::from_chars(uid.data(), uid.data() + uid.size(), id);
      if (ec != std::errc() || end != uid.data() + uid.size()) return refuse(errcode::InvalidParams);
      if (!auth::IsSelf(claims->Role, id, claims->ID)) return refuse(errcode::ForbiddenError);
    }
    c.SetCaller({claims->Name, claims->ID, claims->Role});
  });
}

}  // namespace server::api::middleware
