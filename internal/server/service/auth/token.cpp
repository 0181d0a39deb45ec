/*
 * Signs login tokens and checks them again: three base64url parts joined by dots, namely the
 * header, the claims and an HMAC over the text of the first two. Generate builds that text and
 * appends the MAC. Parse splits the token, decodes header and claims, recomputes the MAC, compares
 * it, and leaves the verdict on the times to CheckTimes. Decoded claims mean nothing until the MAC
 * has matched, so no step before that may hand them out. A per-thread record of the last verified
 * token lets a repeated one go straight to CheckTimes.
 */
#include "internal/server/service/auth/token.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cmath>

#include "pkg/utils/base64.h"
#include "pkg/utils/json.h"
#include "pkg/utils/json_parse.h"

namespace server::service::auth {

namespace {

using errcode::Expected;
using errcode::Status;
using Json = nlohmann::json;

// Names match exactly, case included; any other name gives null, which Parse turns into a refusal.
const EVP_MD* Digest(std::string_view alg) {
  if (alg == "HS256") return EVP_sha256();
  if (alg == "HS384") return EVP_sha384();
  if (alg == "HS512") return EVP_sha512();
  return nullptr;
}

// HMAC reports the real length in `len`: 32 bytes for SHA-256, 48 for SHA-384, 64 for SHA-512.
// EVP_MAX_MD_SIZE has room for the longest digest.
std::optional<std::string> Mac(const EVP_MD* md, std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!HMAC(md, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
            data.size(), out, &len))
    return std::nullopt;
  return std::string(reinterpret_cast<char*>(out), len);
}

// Keys match without regard to case, as our clients' JSON decoders do.
const Json* Find(const Json& obj, std::string_view key) {
  // The exact spelling wins when an object holds several: with "EXP" and "exp" both present, a
  // search for "exp" takes the latter.
  if (auto it = obj.find(key); it != obj.end()) return &*it;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    const std::string& k = it.key();
    if (k.size() == key.size() &&
        std::equal(k.begin(), k.end(), key.begin(), [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
      return &*it;
  }
  return nullptr;
}

Status Malformed(std::string_view why) { return Status::Failf("token is malformed: {}", why); }

// A missing or null claim leaves `out` as it was; only a value of another type is an error.
Status Text(const Json& obj, std::string_view key, std::string& out) {
  const Json* v = Find(obj, key);
  if (!v || v->is_null()) return {};
  if (!v->is_string()) return Malformed(fmt::format("\"{}\" is not a string", key));
  out = v->get<std::string>();
  return {};
}

Status Date(const Json& obj, std::string_view key, std::optional<int64_t>& out) {
  const Json* v = Find(obj, key);
  if (!v || v->is_null()) return {};
  if (!v->is_number()) return Malformed(fmt::format("\"{}\" is not a number", key));
  double d = v->get<double>();
  // The bound keeps llround within int64_t. Fractions go to the nearest second: 1700000000.6
  // becomes 1700000001.
  if (!std::isfinite(d) || std::fabs(d) > 1e15) return Malformed(fmt::format("\"{}\" is out of range", key));
  out = static_cast<int64_t>(std::llround(d));
  return {};
}

Expected<UserClaims> DecodeClaims(const Json& j) {
  if (!j.is_object()) return Malformed("claims are not an object");
  UserClaims c;
  for (auto [key, field] :
       {std::pair{"name", &c.Name}, {"role", &c.Role}, {"iss", &c.Issuer}, {"sub", &c.Subject}, {"jti", &c.TokenID}}) {
    if (auto st = Text(j, key, *field); !st.Ok()) return st;
  }
  if (const Json* id = Find(j, "id"); id && !id->is_null()) {
    // The parser stores a whole number without a minus sign as unsigned, so 7 passes while -7, 7.0
    // and "7" are refused.
    if (!id->is_number_unsigned()) return Malformed("\"id\" is not an unsigned integer");
    c.ID = id->get<uint64_t>();
  }
  if (const Json* aud = Find(j, "aud"); aud && !aud->is_null()) {
    // Both forms of the claim end up as a list: "a" gives one entry, ["a","b"] gives two.
    if (aud->is_string()) {
      c.Audience.push_back(aud->get<std::string>());
    } else if (aud->is_array()) {
      for (const auto& a : *aud) {
        if (!a.is_string()) return Malformed("\"aud\" is not a list of strings");
        c.Audience.push_back(a.get<std::string>());
      }
    } else {
      return Malformed("\"aud\" is not a string");
    }
  }
  for (auto [key, field] : {std::pair{"exp", &c.ExpiresAt}, {"nbf", &c.NotBefore}, {"iat", &c.IssuedAt}}) {
    if (auto st = Date(j, key, *field); !st.Ok()) return st;
  }
  return c;
}

Expected<Json> DecodePart(std::string_view part, std::string_view what) {
  auto raw = Base64URLDecode(part);
  if (!raw) return Malformed(fmt::format("{} is not base64url", what));
  Json j = utils::ParseJSONOrDiscarded(*raw);
  if (j.is_discarded()) return Malformed(fmt::format("{} is not JSON", what));
  return j;
}

// The cast drops the fraction: 1700000000.25 s gives 1700000000.
int64_t Seconds(utils::TimePoint t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

std::string Base64URLEncode(std::string_view data) {
  return utils::Base64Encode(data, utils::Base64Alphabet::kURL, false);
}

std::optional<std::string> Base64URLDecode(std::string_view text) {
  return utils::Base64Decode(text, utils::Base64Alphabet::kURL, false);
}

Expected<std::string> Generate(std::string_view key, utils::TimePoint now, std::string_view name, uint64_t id,
                               const http_common::Role& role, std::chrono::seconds lifetime) {
  // Claims in the order clients have always seen them.
  nlohmann::ordered_json claims;
  claims["name"] = name;
  claims["role"] = role;
  claims["id"] = id;
  claims["iss"] = issuer;
  // A lifetime of 0 puts the expiry in the current second, which CheckTimes already counts as
  // passed.
  claims["exp"] = Seconds(now + lifetime);
  claims["nbf"] = Seconds(now);
  // The MAC is taken over the encoded text, so the order and spelling of the claims are fixed from
  // here on.
  std::string signing =
      Base64URLEncode(R"({"alg":"HS256","typ":"JWT"})") + "." + Base64URLEncode(utils::DumpJSON(claims));
  auto sig = Mac(EVP_sha256(), key, signing);
  if (!sig) return Status::Fail("token signing failed");
  return signing + "." + Base64URLEncode(*sig);
}

namespace {

// The last token each thread verified, with its claims: a client sends the
// same token with every request, so its signature is checked once per thread
// rather than once per request. The times are checked every time.
struct Verified {
  // Part of the match, so claims verified under one key are not returned to a call with another.
  std::string key;
  std::string token;
  UserClaims claims;
};
// One record per thread needs no lock. A thread that alternates between two tokens verifies them
// in full each time.
thread_local Verified last_verified;

Expected<UserClaims> CheckTimes(const UserClaims& claims, utils::TimePoint now) {
  // Times are whole seconds: an expiry at or before the current second has
  // passed; a not-before in a later second has not come yet.
  int64_t t = Seconds(now);
  // Every token this server issues expires; one without an expiry would be
  // good for ever.
  if (!claims.ExpiresAt) return Status::Fail("token has no expiry time");
  // Tested before the other times, so a token both expired and not yet valid reports kTimedOut. At
  // t = 1700000000 an expiry of 1700000000 fails and 1700000001 passes.
  if (*claims.ExpiresAt <= t) return Status::Fail(errcode::ErrorKind::kTimedOut, "token is expired");
  if (claims.NotBefore && *claims.NotBefore > t) return Status::Fail("token is not valid yet");
  if (claims.IssuedAt && *claims.IssuedAt > t) return Status::Fail("token used before issued");
  return claims;
}

}  // namespace

Expected<UserClaims> Parse(std::string_view key, utils::TimePoint now, std::string_view token) {
  // The record starts out empty; without the first test, an empty token with an empty key would
  // match it.
  if (!token.empty() && token == last_verified.token && key == last_verified.key)
    return CheckTimes(last_verified.claims, now);
  auto dot1 = token.find('.');
  auto dot2 = dot1 == std::string_view::npos ? dot1 : token.find('.', dot1 + 1);
  // Exactly two dots are needed: "a.b" and "a.b.c.d" are refused, "a.b.c" goes on.
  if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos)
    return Status::Fail("token contains an invalid number of segments");
  auto header = DecodePart(token.substr(0, dot1), "header");
  if (!header) return header.Err();
  auto body = DecodePart(token.substr(dot1 + 1, dot2 - dot1 - 1), "claims");
  if (!body) return body.Err();
  auto claims = DecodeClaims(*body);
  if (!claims) return claims.Err();

  // Only the HMAC algorithms can verify with a byte key; anything else,
  // "none" included, is a bad signature.
  const Json* alg = header->is_object() ? Find(*header, "alg") : nullptr;
  const EVP_MD* md = alg && alg->is_string() ? Digest(alg->get<std::string>()) : nullptr;
  if (!md) return Status::Fail("signature is invalid: signing method is not HMAC");
  // The MAC is computed over the received characters, not over re-encoded JSON, which could differ
  // in spacing or key order.
  auto want = Mac(md, key, token.substr(0, dot2));
  auto got = Base64URLDecode(token.substr(dot2 + 1));
  // The sizes must be equal before CRYPTO_memcmp reads want->size() bytes of both; its running
  // time does not depend on where they differ.
  if (!want || !got || got->size() != want->size() || CRYPTO_memcmp(got->data(), want->data(), want->size()) != 0)
    return Status::Fail("signature is invalid");

  // Stored once the signature holds, even if the token has expired: CheckTimes then refuses it
  // again on a repeat.
  last_verified = Verified{std::string(key), std::string(token), *claims};
  return CheckTimes(*claims, now);
}

}  // namespace server::service::auth
