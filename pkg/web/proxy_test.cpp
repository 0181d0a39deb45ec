// Which proxy the environment names for a TLS connection.
#include "pkg/web/proxy.h"

#include <gtest/gtest.h>

#include <map>

namespace web {
namespace {

// Runs a table of environments through TlsProxyFor and compares each outcome, flattened to one
// string, with the expected text. A lambda over the case's own map stands in for the process
// environment, so variables set on the machine running the test have no effect. Failures take a
// separate branch that looks only for a fragment of the message.
TEST(TlsProxyForTest, ReadsTheEnvironmentAsLibcurlDoes) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    const char* host;
    const char* want;  // "host port authorization", "" for direct, "!" plus a text for a failure
  } cases[] = {
      {"nothing set", {}, "10.0.0.1", ""},
      {"https_proxy", {{"https_proxy", "http://proxy.lan:3128"}}, "10.0.0.1", "proxy.lan 3128 "},
      {"upper case, no scheme, libcurl's port", {{"HTTPS_PROXY", "proxy.lan"}}, "10.0.0.1", "proxy.lan 1080 "},
      {"the lower case wins", {{"https_proxy", "a:1"}, {"HTTPS_PROXY", "b:2"}}, "h", "a 1 "},
      {"all_proxy when no https one", {{"ALL_PROXY", "http://c:3/"}}, "h", "c 3 "},
      {"http_proxy is for plain HTTP only", {{"http_proxy", "http://d:4"}}, "h", ""},
      {"a user", {{"https_proxy", "http://al%40x:p%3Aw@e:5"}}, "h", "e 5 Basic YWxAeDpwOnc="},
      {"an IPv6 proxy", {{"https_proxy", "http://[::1]:6"}}, "h", "::1 6 "},
      {"no_proxy names the host", {{"https_proxy", "p:1"}, {"no_proxy", "x.lan, 10.0.0.1"}}, "10.0.0.1", ""},
      {"no_proxy names its domain", {{"https_proxy", "p:1"}, {"NO_PROXY", ".lan"}}, "srv.lan", ""},
      {"a domain is not a part of a name", {{"https_proxy", "p:1"}, {"no_proxy", "lan"}}, "srvlan", "p 1 "},
      {"no_proxy *", {{"https_proxy", "p:1"}, {"no_proxy", "*"}}, "h", ""},
      {"another scheme", {{"https_proxy", "socks5://p:1"}}, "h", "!only http:// proxies are supported"},
      {"a port that is no number", {{"https_proxy", "p:x"}}, "h", "!bad port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An unset variable is nullopt rather than an empty string, so the lookup can tell the two
    // apart.
    auto env = [&](const std::string& n) -> std::optional<std::string> {
      auto it = c.env.find(n);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    auto got = TlsProxyFor(c.host, env);
    std::string want = c.want;
    // The marker selects the failure branch; substr(1) drops it, so "!bad port" looks for "bad
    // port" anywhere in the message.
    if (!want.empty() && want[0] == '!') {
      ASSERT_FALSE(got.Ok());
      EXPECT_NE(got.Message().find(want.substr(1)), std::string::npos) << got.Message();
      continue;
    }
    ASSERT_TRUE(got.Ok()) << got.Message();
    // The separators stay even when authorization is empty, so "p:1" gives "p 1 " with a trailing
    // space, and a direct connection's "" cannot be mistaken for a proxy.
    std::string text = *got ? (*got)->host + " " + (*got)->port + " " + (*got)->authorization : "";
    EXPECT_EQ(text, want);
  }
}

}  // namespace
}  // namespace web
