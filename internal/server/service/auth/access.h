// Who may call which route: the routes that need no login token, and the
// rules of each role. The tables are fixed at build time and read-only.
#pragma once

#include <cstdint>
#include <string_view>

namespace server::service::auth {

// True when the request needs no login token: an entry's route text equals
// `url`, or both split at "/" into as many segments and each entry segment
// equals the URL's or is a ":" parameter (which matches any segment, the
// empty one too); and the entry allows every method or exactly `method`.
bool IsInWhiteList(std::string_view url, std::string_view method);

// True when a rule of the role (its own rules, then the rules every role
// has) covers `url` by prefix, pattern or exact text, and allows `method`.
// A role without rules is refused.
bool IsAllowed(std::string_view role, std::string_view url, std::string_view method);

// True when the caller may act on user `requested`: an "admin", or the user
// itself.
bool IsSelf(std::string_view role, uint64_t requested, uint64_t caller);

}  // namespace server::service::auth
