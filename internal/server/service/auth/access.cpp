#include "internal/server/service/auth/access.h"

#include <regex.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace server::service::auth {

namespace {

// One access rule; exactly one of Url, UrlPrefix and Pattern is set.
struct urlMethod {
  std::string Url;                  // the URL text equals it
  std::string UrlPrefix;            // the URL text begins with it
  std::string Pattern;              // the regular expression matches anywhere in it
  std::vector<std::string> Method;  // "*": every method
  // Pattern, compiled once. The C library's matcher runs in time and stack
  // linear in the URL; std::regex recurses once per character, so one long
  // URL from any logged-in caller would overflow a worker's stack.
  std::shared_ptr<const regex_t> compiled;
  // For a pattern anchored with "^": the literal text it begins with. A URL
  // that does not begin with it cannot match, and skips the regex engine.
  std::string anchor;
};

urlMethod Prefix(std::string p, std::vector<std::string> m) { return {"", std::move(p), "", std::move(m), {}, {}}; }
urlMethod Exact(std::string u, std::vector<std::string> m) { return {std::move(u), "", "", std::move(m), {}, {}}; }
// The table's patterns use only what POSIX extended expressions share with
// Perl syntax: anchors, literal text, a bracket range and "+". A pattern
// that does not compile covers nothing.
std::shared_ptr<const regex_t> Compile(const std::string& re) {
  auto* compiled = new regex_t;
  if (regcomp(compiled, re.c_str(), REG_EXTENDED | REG_NOSUB) != 0) {
    delete compiled;
    return nullptr;
  }
  return {compiled, [](const regex_t* p) {
            regfree(const_cast<regex_t*>(p));
            delete p;
          }};
}

// Matches anywhere in `url`, which may hold any byte (NUL included).
bool Matches(const regex_t& re, std::string_view url) {
  regmatch_t span[1];
  span[0].rm_so = 0;
  span[0].rm_eo = static_cast<regoff_t>(url.size());
  return regexec(&re, url.data(), 1, span, REG_STARTEND) == 0;
}

urlMethod Pattern(std::string re, std::vector<std::string> m) {
  urlMethod r{"", "", re, std::move(m), Compile(re), {}};
  if (re.starts_with("^")) {
    size_t end = re.find_first_of(".[]()*+?{}|\\$^", 1);
    r.anchor = re.substr(1, (end == std::string::npos ? re.size() : end) - 1);
  }
  return r;
}

const std::vector<std::string> kAny = {"*"};

struct Tables {
  std::map<std::string, std::vector<std::string>, std::less<>> whiteList;
  std::map<std::string, std::vector<urlMethod>, std::less<>> roles;
  std::vector<urlMethod> globals;
};

Tables Build() {
  Tables t;
  t.whiteList = {
      {"/api/v1/users/login", kAny},
      {"/api/v1/users/logout", kAny},
      {"/api/v1/users/captcha", kAny},
      {"/api/v1/audits/ws/record", kAny},
      {"/api/v1/containers/:name/clirun", {"POST"}},
      {"/api/v1/containers/:name/clistop", {"POST"}},
      {"/api/v1/containers/:name/clirestart", {"POST"}},
      {"/api/v1/nodes/messages/safe", kAny},
      {"/api/v1/nodes/messages/listen", kAny},
  };
  const std::vector<std::string> kCrud = {"POST", "GET", "PUT", "DELETE"};
  t.roles["admin"] = {
      Prefix("/api/v1/nodes", kAny),       Prefix("/api/v1/users", kAny),
      Prefix("/api/v1/containers", kAny),  Prefix("/api/v1/images", kCrud),
      Prefix("/api/v1/approves", {"GET"}), Pattern("^/api/v1/approves/[0-9]+$", {"PUT", "DELETE"}),
      Prefix("/api/v1/metrics", {"GET"}),  Prefix("/api/v1/templates", kAny),
  };
  t.roles["securitor"] = {
      // Without the final "s": it covers "/api/v1/images" as well.
      Prefix("/api/v1/image", {"GET"}),
      Prefix("/api/v1/approves", {"GET", "PUT", "DELETE", "HEAD"}),
      Prefix("/api/v1/settings/manualApprove", {"GET", "PUT"}),
      Prefix("/api/v1/settings/systemApprove", {"GET", "PUT"}),
  };
  t.roles["auditor"] = {
      Prefix("/api/v1/audits", kAny),
      Prefix("/api/v1/nodes", {"GET"}),
      Prefix("/api/v1/containers", {"GET"}),
      Prefix("/api/v1/users", {"GET"}),
      Pattern("^/api/v1/containers/nodes/[0-9]+$", {"GET"}),
  };
  t.roles["user"] = {
      Prefix("/api/v1/nodes", kAny),
      Prefix("/api/v1/containers", kAny),
      Prefix("/api/v1/images", kCrud),
      Prefix("/api/v1/approves", {"GET"}),
      Pattern("^/api/v1/approves/[0-9]+$", {"PUT", "DELETE"}),
      Prefix("/api/v1/metrics", {"GET"}),
      Prefix("/api/v1/templates", kAny),
  };
  t.globals = {
      Pattern("^/api/v1/users/[0-9]+$", {"GET"}),
      Exact("/api/v1/users/passwd", {"PUT"}),
      Exact("/api/v1/users/token", {"PUT"}),
      Exact("/api/v1/version", {"GET"}),
  };
  for (const char* role : {"admin", "securitor", "auditor", "user"}) {
    auto& list = t.roles[role];
    list.insert(list.end(), t.globals.begin(), t.globals.end());
  }
  return t;
}

const Tables& T() {
  static const Tables tables = Build();
  return tables;
}

bool MethodPasses(const std::vector<std::string>& allowed, std::string_view method) {
  for (const auto& m : allowed)
    if (m == "*" || m == method) return true;
  return false;
}

// Splits at every "/": a leading "/" gives an empty first segment, a
// trailing one an empty last segment.
std::vector<std::string_view> Segments(std::string_view s) {
  std::vector<std::string_view> out;
  for (;;) {
    auto slash = s.find('/');
    out.push_back(s.substr(0, slash));
    if (slash == std::string_view::npos) return out;
    s.remove_prefix(slash + 1);
  }
}

}  // namespace

bool IsInWhiteList(std::string_view url, std::string_view method) {
  std::vector<std::string_view> have;  // split once, when first needed
  for (const auto& [route, methods] : T().whiteList) {
    if (!MethodPasses(methods, method)) continue;
    if (route == url) return true;
    if (have.empty()) have = Segments(url);
    auto want = Segments(route);
    if (want.size() != have.size()) continue;
    bool fits = true;
    for (size_t i = 0; i < want.size() && fits; ++i) fits = want[i] == have[i] || want[i].starts_with(':');
    if (fits) return true;
  }
  return false;
}

bool IsAllowed(std::string_view role, std::string_view url, std::string_view method) {
  auto it = T().roles.find(role);
  if (it == T().roles.end()) return false;
  for (const auto& rule : it->second) {
    bool covers = (!rule.UrlPrefix.empty() && url.starts_with(rule.UrlPrefix)) ||
                  (rule.compiled && url.starts_with(rule.anchor) && Matches(*rule.compiled, url)) ||
                  (!rule.Url.empty() && url == rule.Url);
    if (covers && MethodPasses(rule.Method, method)) return true;
  }
  return false;
}

bool IsSelf(std::string_view role, uint64_t requested, uint64_t caller) {
  return role == "admin" || requested == caller;
}

}  // namespace server::service::auth
