// Login tokens: compact JSON Web Tokens signed with HMAC-SHA-256 under the
// configured key. They are not stored anywhere: a token is good until its
// expiry.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errcode/status.h"
#include "pkg/http-common/user.h"
#include "pkg/utils/utils.h"

namespace server::service::auth {

// Written as "iss" into every token.
inline constexpr std::string_view issuer = "zelqopelarix";

// The claims of a login token. The registered claims are absent when unset;
// this system sets only the issuer, the expiry and the not-before time.
struct UserClaims {
  std::string Name;                   // "name"
  http_common::Role Role;             // "role"
  uint64_t ID = 0;                    // "id": the user's row id
  std::string Issuer;                 // "iss"
  std::string Subject;                // "sub"
  std::vector<std::string> Audience;  // "aud"
  std::optional<int64_t> ExpiresAt;   // "exp", seconds since the epoch
  std::optional<int64_t> NotBefore;   // "nbf"
  std::optional<int64_t> IssuedAt;    // "iat"
  std::string TokenID;                // "jti"
};

// Signs a token for the user that expires `lifetime` after `now`, with
// `key` (`SigningKey` of section `Token`).
errcode::Expected<std::string> Generate(std::string_view key, utils::TimePoint now, std::string_view name, uint64_t id,
                                        const http_common::Role& role, std::chrono::seconds lifetime);
// Checks a token with that key at `now` and returns its claims. A token
// without an expiry is refused: every token this server issues has one.
// Only the failure of a correctly signed token whose expiry has passed is
// of kind kTimedOut (its lifetime is the time limit that passed).
errcode::Expected<UserClaims> Parse(std::string_view key, utils::TimePoint now, std::string_view token);

// base64url without padding, as tokens use it. Decoding also takes padding.
std::string Base64URLEncode(std::string_view data);
std::optional<std::string> Base64URLDecode(std::string_view text);

}  // namespace server::service::auth
