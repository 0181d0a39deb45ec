// Steps of the request chain in front of the API handlers.
#pragma once

#include "internal/server/api/deps.h"
#include "pkg/errcode/status.h"
#include "pkg/web/web.h"

namespace server::api::middleware {

// The CORS step, for the engine's global chain: sets the five
// "Access-Control-..." reply headers on every request and answers every
// "OPTIONS" request itself with 204 and no body.
web::Handler Cors();

// The login-token step, for the group "/api/v1". It decides on the request's
// decoded path, the one the router matched, without the query:
//  1. a whitelisted path and method passes at once, without a caller;
//  2. otherwise the "Authorization" header, without one leading "Bearer ",
//     must be a valid token under the configured signing key at the time of
//     `deps.clock`: an expired one is answered UnauthorizedTokenTimeout, any
//     other failure UnauthorizedTokenError;
//  3. the user check must accept the token's user;
//  4. the token's role must be allowed the path and method (ForbiddenError);
//  5. a path parameter "userid" must be a decimal number (InvalidParams)
//     that names the caller, unless the caller is an admin (ForbiddenError);
//  6. the caller (name, id and role) is stored in the request context and
//     the chain goes on.
// Refuses to build without a user check or a configuration: a step that let
// every user in would be worse than none.
errcode::Expected<web::Handler> Auth(const Deps& deps);

}  // namespace server::api::middleware
