// Steps of the request chain in front of the API handlers.
#pragma once

#include <functional>

#include "internal/server/service/auth/token.h"
#include "pkg/errcode/status.h"
#include "pkg/web/web.h"

namespace server::api::middleware {

// The CORS step, for the engine's global chain: sets the five
// "Access-Control-..." reply headers on every request and answers every
// "OPTIONS" request itself with 204 and no body.
web::Handler Cors();

// A further check of a token's user after the signature and the times
// passed (for example, that the user still exists and is not locked). A
// failure refuses the request: with its coded error when it carries one,
// otherwise with UnauthorizedTokenError.
using UserCheck = std::function<errcode::Status(const service::auth::UserClaims&)>;
// Sets the check that Auth steps made from now on apply. Call at start-up,
// before the router is built; without one every user is accepted.
void SetUserCheck(UserCheck check);

// The login-token step, for the group "/api/v1". It decides on the request's
// decoded path, the one the router matched, without the query:
//  1. a whitelisted path and method passes at once, without a caller;
//  2. otherwise the "Authorization" header, without one leading "Bearer ",
//     must be a valid token: an expired one is answered
//     UnauthorizedTokenTimeout, any other failure UnauthorizedTokenError;
//  3. the user check (SetUserCheck) must accept the token's user;
//  4. the token's role must be allowed the path and method (ForbiddenError);
//  5. a path parameter "userid" must be a decimal number (InvalidParams)
//     that names the caller, unless the caller is an admin (ForbiddenError);
//  6. "username" (std::string) and "userid" (uint64_t) are stored in the
//     request context and the chain goes on.
web::Handler Auth();

}  // namespace server::api::middleware
