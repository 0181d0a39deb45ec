/*
 * Turns a Www-Authenticate challenge into a registry token. Both token functions first split the
 * challenge with ParseAuthHeader, check the realm with ParseURL, send one request built by
 * TokenRequest and read the answer through TokenFrom. They differ in how the account travels: the
 * pull variant puts it in an Authorization header, the push variant in a form body. Failures come
 * back as a Status, and the push variant also logs them as it goes.
 */
#include "pkg/registry/token.h"

#include <iostream>

#include <nlohmann/json.hpp>

#include "pkg/logger/logger.h"
#include "pkg/registry/url.h"
#include "pkg/utils/base64.h"
#include "pkg/utils/json_parse.h"

namespace registry {

namespace {

using errcode::Expected;
using errcode::Status;

// Token requests wait this long at most; the token service answers at once
// or not at all.
constexpr std::chrono::seconds kTokenRequestLimit{60};

// The format string is checked against its arguments at compile time, so a wrong placeholder fails
// the build instead of throwing here.
template <class... Args>
void Plain(std::string_view level, fmt::format_string<Args...> f, Args&&... args) {
  logger::PlainLine(std::cerr, level, fmt::format(f, std::forward<Args>(args)...));
}

// Strips the prefix only when the piece starts with exactly that text, then the quotes at both
// ends: service="reg" with prefix service= gives reg. A piece without the prefix keeps its text.
std::string Unquote(std::string_view piece, std::string_view prefix) {
  if (piece.starts_with(prefix)) piece.remove_prefix(prefix.size());
  while (!piece.empty() && piece.front() == '"') piece.remove_prefix(1);
  while (!piece.empty() && piece.back() == '"') piece.remove_suffix(1);
  return std::string(piece);
}

// The "token" member of the token service's answer.
Expected<std::string> TokenFrom(const std::string& body, bool log) {
  auto j = utils::ParseJSONOrDiscarded(body);
  if (j.is_discarded() || !j.is_object()) {
    if (log) Plain("ERROR", "Failed to parse token response JSON: invalid JSON");
    return Status::Fail("failed to parse token response JSON: invalid JSON object");
  }
  auto it = j.find("token");
  // The order of these tests matters: get_ref throws on a value that is not a string, so the type
  // is checked before the emptiness.
  if (it == j.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) {
    if (log) Plain("ERROR", "Token is empty or invalid in response");
    return Status::Fail("token is empty or invalid in response");
  }
  return it->get<std::string>();
}

httpclient::Request TokenRequest(std::string method, std::string url) {
  httpclient::Request req;
  req.method = std::move(method);
  req.url = std::move(url);
  // The deadline is a fixed point in time, counted from here, so time spent between building the
  // request and sending it comes off the limit.
  req.deadline = std::chrono::steady_clock::now() + kTokenRequestLimit;
  return req;
}

}  // namespace

Expected<Challenge> ParseAuthHeader(const std::string& header) {
  std::vector<std::string_view> pieces;
  std::string_view rest = header;
  for (;;) {
    auto comma = rest.find(',');
    // When no comma is left, substr takes the whole rest, so the last piece is stored before the
    // loop ends. An empty header gives one empty piece.
    pieces.push_back(rest.substr(0, comma));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  // Pieces are taken by position, and those after the third are ignored. For a scope of
  // "repository:a:pull,push" the third piece ends at pull, the fourth is dropped, and the result
  // is repository:a:pull,push.
  if (pieces.size() < 3) {
    Plain("ERROR", "Invalid Www-Authenticate header: {}", header);
    return Status::Failf("invalid Www-Authenticate header: {}", header);
  }
  // A scope that lists several actions ("pull,push") is cut at its comma;
  // ",push" is added in any case, so push rights are always asked for.
  Challenge c{Unquote(pieces[0], "Bearer realm="), Unquote(pieces[1], "service="),
              Unquote(pieces[2], "scope=") + ",push"};
  Plain("INFO", "Parsed Www-Authenticate header - realm: {}, service: {}, scope: {}", c.realm, c.service, c.scope);
  return c;
}

Expected<std::string> GetPullRegistryAuthToken(const httpclient::Client& client, const std::string& header,
                                               const std::string& username, const std::string& password) {
  auto c = ParseAuthHeader(header);
  if (!c.Ok()) return c.Err();
  auto realm = ParseURL(c->realm);
  if (!realm.Ok()) return Status::Failf("failed to create request: {}", realm.Message());
  // This replaces any query the realm carried. Escaping keeps the scope one value:
  // repository:a:pull,push becomes repository%3Aa%3Apull%2Cpush.
  realm->query = "scope=" + QueryEscape(c->scope) + "&service=" + QueryEscape(c->service);
  auto req = TokenRequest("GET", realm->String());
  req.headers.emplace_back("Authorization", "Basic " + utils::Base64Encode(username + ":" + password));
  auto r = client.Do(req);
  // A request that got no answer is told apart from one answered with another status than 200; the
  // response may be read only after this test.
  if (!r.response.Ok()) return Status::Failf("failed to send request: {}", r.response.Message());
  if (r.response->status != 200) return Status::Failf("authentication failed: status code {}", r.response->status);
  return TokenFrom(r.response->body, false);
}

Expected<std::string> GetPushRegistryAuthToken(const httpclient::Client& client, const std::string& header,
                                               const std::string& username, const std::string& password) {
  auto c = ParseAuthHeader(header);
  if (!c.Ok()) {
    Plain("ERROR", "Failed to parse Www-Authenticate header: {}", c.Message());
    return c.Err();
  }
  Plain("INFO", "Parsed Www-Authenticate header - realm: {}, service: {}, scope: {}", c->realm, c->service, c->scope);
  // Both account values are escaped, or a password such as a&b would end its field early; it is
  // sent as a%26b.
  std::string form = "Password=" + QueryEscape(password) + "&Username=" + QueryEscape(username) +
                     "&scope=" + QueryEscape(c->scope) + "&service=" + QueryEscape(c->service);
  Plain("INFO", "Constructed token request data: map[Username:[{}] scope:[{}] service:[{}]]", username, c->scope,
        c->service);
  // ParseURL serves only as a check here: the request goes to the realm text as received, so a
  // query in it is kept, unlike in the pull variant.
  if (!ParseURL(c->realm).Ok()) {
    Plain("ERROR", "Failed to create token request: invalid realm {}", c->realm);
    return Status::Failf("failed to create request: invalid realm {}", c->realm);
  }
  auto req = TokenRequest("POST", c->realm);
  req.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  req.body = std::move(form);
  Plain("INFO", "Sending token request to {}", c->realm);
  auto r = client.Do(req);
  if (!r.response.Ok()) {
    Plain("ERROR", "Failed to send token request: {}", r.response.Message());
    return Status::Failf("failed to send request: {}", r.response.Message());
  }
  Plain("INFO", "Received token response with status code: {}", r.response->status);
  if (r.response->status != 200) {
    Plain("ERROR", "Token request failed with status code: {}", r.response->status);
    return Status::Failf("authentication failed: status code {}", r.response->status);
  }
  return TokenFrom(r.response->body, true);
}

}  // namespace registry
