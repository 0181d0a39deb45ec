/*
 * Decides from environment variables whether a host is reached through an HTTP proxy, and parses
 * the proxy's URL. TlsProxyFor takes the first proxy variable with a value, lets the no_proxy list
 * overrule it, then strips scheme, path and user part until host and port are left. An empty
 * optional means no proxy, while a URL it cannot use is an error. Variables are read through the
 * `getenv` argument, so a caller can supply another source than ProcessEnv.
 */
#include "pkg/web/proxy.h"

#include "pkg/web/escape.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace web {

namespace {

std::string Lower(std::string s) {
  // The unsigned parameter matters, because std::tolower is undefined for negative values other
  // than EOF.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::optional<std::string> FirstSet(const ProxyGetenv& getenv, std::initializer_list<const char*> names) {
  // An empty variable counts as unset, so the next name in the list gets its turn.
  for (const char* n : names)
    if (auto v = getenv(n); v && !v->empty()) return v;
  return std::nullopt;
}

// Whether `no_proxy` sends the host direct.
bool Bypassed(const std::string& host, const std::string& no_proxy) {
  const std::string h = Lower(host);
  size_t at = 0;
  // The last entry sets `at` to size + 1, which ends the loop. An empty list gives one empty
  // entry, which is skipped.
  while (at <= no_proxy.size()) {
    size_t comma = no_proxy.find(',', at);
    if (comma == std::string::npos) comma = no_proxy.size();
    std::string entry = no_proxy.substr(at, comma - at);
    at = comma + 1;
    entry.erase(0, entry.find_first_not_of(" \t"));
    entry.erase(entry.find_last_not_of(" \t") + 1);
    if (entry == "*") return true;
    while (!entry.empty() && entry.front() == '.') entry.erase(0, 1);
    if (entry.size() > 2 && entry.front() == '[' && entry.back() == ']') entry = entry.substr(1, entry.size() - 2);
    entry = Lower(entry);
    if (entry.empty()) continue;
    if (h == entry) return true;
    // The dot keeps the match to whole labels: "a.test" covers "x.a.test" but not "xa.test".
    if (h.size() > entry.size() && h.ends_with(entry) && h[h.size() - entry.size() - 1] == '.') return true;
  }
  return false;
}

// %XX escapes of a URL's user part decoded; a malformed one is kept as it
// is written.
std::string PercentDecoded(std::string_view s) {
  std::string out;
  if (!Unescape(s, false, out)) return std::string(s);
  return out;
}

std::string Base64(const std::string& in) {
  // Four characters for each started group of three bytes, plus the NUL that EVP_EncodeBlock
  // appends: 5 bytes need 4 * 2 + 1 = 9. The returned length leaves the NUL out.
  std::vector<unsigned char> out(4 * ((in.size() + 2) / 3) + 1);
  int n = EVP_EncodeBlock(out.data(), reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  return std::string(reinterpret_cast<char*>(out.data()), static_cast<size_t>(n));
}

}  // namespace

std::optional<std::string> ProcessEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

errcode::Expected<std::optional<HttpProxy>> TlsProxyFor(const std::string& host, const ProxyGetenv& getenv) {
  auto url = FirstSet(getenv, {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"});
  if (!url) return std::optional<HttpProxy>();
  if (auto no_proxy = FirstSet(getenv, {"no_proxy", "NO_PROXY"}); no_proxy && Bypassed(host, *no_proxy))
    return std::optional<HttpProxy>();
  auto bad = [&](std::string_view why) { return errcode::Status::Failf("proxy {}: {}", *url, why); };
  std::string_view rest = *url;
  if (auto scheme = rest.find("://"); scheme != std::string_view::npos) {
    if (Lower(std::string(rest.substr(0, scheme))) != "http") return bad("only http:// proxies are supported");
    rest.remove_prefix(scheme + 3);
  }
  rest = rest.substr(0, rest.find('/'));
  HttpProxy p;
  // The last "@" ends the user part, so a password may contain one unescaped.
  if (auto atsign = rest.rfind('@'); atsign != std::string_view::npos) {
    std::string_view user = rest.substr(0, atsign);
    rest.remove_prefix(atsign + 1);
    auto colon = user.find(':');
    // Split first and decoded after, so an escaped colon in the user name is not taken for the
    // divider.
    std::string credentials = PercentDecoded(user.substr(0, colon)) + ":" +
                              (colon == std::string_view::npos ? "" : PercentDecoded(user.substr(colon + 1)));
    p.authorization = "Basic " + Base64(credentials);
  }
  std::string_view port;
  if (!rest.empty() && rest.front() == '[') {
    auto close = rest.find(']');
    if (close == std::string_view::npos) return bad("unclosed [");
    // "[::1]:3128" gives the host "::1" without brackets and the port "3128".
    p.host = std::string(rest.substr(1, close - 1));
    rest.remove_prefix(close + 1);
    if (!rest.empty() && rest.front() != ':') return bad("text after the address");
    if (!rest.empty()) port = rest.substr(1);
  } else {
    auto colon = rest.find(':');
    p.host = std::string(rest.substr(0, colon));
    if (colon != std::string_view::npos) port = rest.substr(colon + 1);
  }
  if (p.host.empty()) return bad("no host");
  if (!port.empty()) {
    // At most five digits keeps std::stoi from throwing on a number too large for an int; the
    // range check then refuses 0 and 65536 to 99999.
    bool digits = port.size() <= 5;
    for (char c : port) digits = digits && c >= '0' && c <= '9';
    if (!digits || std::stoi(std::string(port)) == 0 || std::stoi(std::string(port)) > 65535) return bad("bad port");
    p.port = std::string(port);
  }
  return std::optional<HttpProxy>(std::move(p));
}

}  // namespace web
