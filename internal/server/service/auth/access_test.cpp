// The whitelist and the role rules on URL texts. The request-level table of
// every route and role is in the router's tests.
#include <gtest/gtest.h>

#include "internal/server/service/auth/access.h"

namespace server::service::auth {
namespace {

TEST(AccessTest, WhiteList) {
  struct Case {
    const char* method;
    const char* url;
    bool want;
  } cases[] = {
      {"POST", "/api/v1/users/login", true},
      {"GET", "/api/v1/users/login", true},
      {"DELETE", "/api/v1/users/logout", true},
      {"GET", "/api/v1/users/captcha", true},
      {"GET", "/api/v1/users/captcha?t=1", false},  // the last segment is "captcha?t=1"
      {"GET", "/api/v1/audits/ws/record", true},
      {"POST", "/api/v1/containers/web/clirun", true},
      {"POST", "/api/v1/containers//clirun", true},  // a parameter takes the empty segment
      {"GET", "/api/v1/containers/web/clirun", false},
      {"post", "/api/v1/containers/web/clistop", false},  // methods compare exactly
      {"POST", "/api/v1/containers/web/clirestart", true},
      {"POST", "/api/v1/containers/a/b/clirun", false},
      {"POST", "/api/v1/nodes/messages/listen", true},
      {"PUT", "/api/v1/nodes/messages/safe", true},
      {"POST", "/api/v1/nodes/messages/listen/", false},
      {"GET", "/api/v1/users", false},
      {"PUT", "/api/v1/users/token", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsInWhiteList(c.url, c.method), c.want) << c.method << " " << c.url;
}

// What URL texts with a query do to the rules: exact rules never match
// them, prefix rules still do, anchored patterns do not.
TEST(AccessTest, QueriesBreakExactRulesAndAnchoredPatterns) {
  struct Case {
    const char* method;
    const char* url;
    std::vector<std::string> allowed;  // of admin, securitor, auditor, user
  } cases[] = {
      {"GET", "/api/v1/version", {"admin", "securitor", "auditor", "user"}},
      {"GET", "/api/v1/version?x=1", {}},
      {"PUT", "/api/v1/users/passwd?x=1", {"admin"}},  // the admin's prefix rule
      {"PUT", "/api/v1/users/token?", {"admin"}},
      {"GET", "/api/v1/users/7", {"admin", "securitor", "auditor", "user"}},
      {"GET", "/api/v1/users/7?x=1", {"admin", "auditor"}},
      {"GET", "/api/v1/audits?x=/api/v1/approves", {"auditor"}},
      {"PUT", "/api/v1/approves/5", {"admin", "securitor", "user"}},
      {"PUT", "/api/v1/approves/5?x=1", {"securitor"}},
      {"PUT", "/api/v1/approves/5/audit", {"securitor"}},
      {"GET", "/api/v1/containers/nodes/3?page=1", {"admin", "auditor", "user"}},
      {"GET", "/api/v1/image/3", {"securitor"}},  // the prefix without "s"
  };
  for (const auto& c : cases) {
    for (const char* role : {"admin", "securitor", "auditor", "user"}) {
      bool want = std::find(c.allowed.begin(), c.allowed.end(), role) != c.allowed.end();
      EXPECT_EQ(IsAllowed(role, c.url, c.method), want) << role << " " << c.method << " " << c.url;
    }
    EXPECT_FALSE(IsAllowed("root", c.url, c.method)) << "unknown roles have no rules";
    EXPECT_FALSE(IsAllowed("", c.url, c.method));
  }
}

// The patterns see the whole URL of any caller with a token: a very long
// one must be matched, not crash the worker, and a NUL byte inside it is
// text like any other.
TEST(AccessTest, PatternsMatchLongURLsAndEveryByte) {
  const std::string digits(1 << 20, '7');
  struct Case {
    const char* role;
    const char* method;
    std::string url;
    bool want;
  } cases[] = {
      {"user", "GET", "/api/v1/users/" + digits, true},
      {"securitor", "GET", "/api/v1/users/" + digits + "x", false},
      {"user", "PUT", "/api/v1/approves/" + digits, true},
      {"admin", "DELETE", "/api/v1/approves/" + digits, true},
      {"user", "PUT", "/api/v1/approves/" + digits + "/audit", false},
      {"user", "GET", std::string("/api/v1/users/7\0x", 17), false},
      {"user", "GET", std::string("/api/v1/users/7\0", 16), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(IsAllowed(c.role, c.url, c.method), c.want)
        << c.role << " " << c.url.substr(0, 24) << " (" << c.url.size() << " bytes)";
}

TEST(AccessTest, IsSelf) {
  EXPECT_TRUE(IsSelf("admin", 3, 9));
  EXPECT_TRUE(IsSelf("user", 9, 9));
  EXPECT_FALSE(IsSelf("auditor", 3, 9));
}

}  // namespace
}  // namespace server::service::auth
