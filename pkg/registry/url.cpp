/*
 * Splits http and https URLs into scheme, host, path and query, and puts them together again.
 * ParseURL fills a URL, whose Origin is the base for String and ResolveReference. AddQueryParam
 * and QueryEscape work on plain text and need no parsed URL.
 */
#include "pkg/registry/url.h"

#include <algorithm>
#include <cctype>

namespace registry {

std::string URL::String() const {
  std::string out = Origin() + path;
  if (!query.empty()) out += "?" + query;
  return out;
}

errcode::Expected<URL> ParseURL(std::string_view text) {
  auto fail = [&](std::string_view why) { return errcode::Status::Failf("parse \"{}\": {}", text, why); };
  auto sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) return fail("missing scheme");
  URL u;
  u.scheme = std::string(text.substr(0, sep));
  std::transform(u.scheme.begin(), u.scheme.end(), u.scheme.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  if (u.scheme != "http" && u.scheme != "https") return fail("unsupported scheme " + u.scheme);
  std::string_view rest = text.substr(sep + 3);
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  // User information is dropped, up to the last @, so u:p@q@host leaves host.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  if (authority.empty()) return fail("missing host");
  for (unsigned char ch : authority)
    if (std::isspace(ch) || ch < 0x20) return fail("invalid character in host");
  u.host = std::string(authority);
  if (slash != std::string_view::npos) u.path = std::string(rest.substr(slash));
  if (u.path == "/") u.path.clear();
  return u;
}

std::string ResolveReference(const URL& base, std::string_view ref) {
  if (ref.starts_with("http://") || ref.starts_with("https://")) return std::string(ref);
  if (ref.starts_with("//")) return base.scheme + ":" + std::string(ref);
  if (ref.starts_with("/")) return base.Origin() + std::string(ref);
  // Keeps the base path up to its last slash: /v2/a/b with ref c gives /v2/a/c. Without a slash,
  // rfind returns npos, npos + 1 wraps to 0 and dir is empty, hence the fallback below.
  std::string dir = base.path.substr(0, base.path.rfind('/') + 1);
  if (dir.empty()) dir = "/";
  return base.Origin() + dir + std::string(ref);
}

// The param is added as it stands, so the caller escapes it. u becomes u?n=1, u?a=1 becomes
// u?a=1&n=1, and u? gets no second separator.
std::string AddQueryParam(std::string url, std::string_view param) {
  if (url.find('?') == std::string::npos) {
    url += '?';
  } else if (!url.ends_with('?') && !url.ends_with('&')) {
    url += '&';
  }
  url += param;
  return url;
}

std::string QueryEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char ch : text) {
    if (std::isalnum(ch) || ch == '-' || ch == '_' || ch == '.' || ch == '~') {
      out.push_back(static_cast<char>(ch));
    } else if (ch == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      // High four bits first, then the low four: a comma, 0x2C, becomes %2C. Text in UTF-8 is
      // escaped byte by byte.
      out.push_back(kHex[ch >> 4]);
      out.push_back(kHex[ch & 15]);
    }
  }
  return out;
}

}  // namespace registry
