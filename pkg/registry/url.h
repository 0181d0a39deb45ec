// The registry's address as the configuration gives it, and the few URL
// operations the registry clients need: the /v2 endpoint, resolving the
// upload locations the registry hands back, and adding query parameters.
#pragma once

#include <string>
#include <string_view>

#include "pkg/errcode/status.h"

namespace registry {

struct URL {
  std::string scheme;  // "http" or "https", lower case
  std::string host;    // host with its port when it has one: "127.0.0.1:8443"
  std::string path;    // "" when the URL has none (a lone "/" counts as none)
  std::string query;   // without the "?"

  // scheme://host/path?query
  std::string String() const;
  // scheme://host: the registry's /v2 API lives at its root, whatever path
  // the configured URL carries.
  std::string Origin() const { return scheme + "://" + host; }
};

// Parses an absolute http or https URL. A text without a scheme or a host
// is refused: every registry call would go nowhere.
errcode::Expected<URL> ParseURL(std::string_view text);

// `ref` (an absolute URL, an absolute path or a path relative to `base`'s
// path) as an absolute URL, the way a client follows a Location header.
std::string ResolveReference(const URL& base, std::string_view ref);

// `url` with "name=value" appended to its query, after "?" or "&" as needed.
std::string AddQueryParam(std::string url, std::string_view param);

// Form encoding of one key or value: letters, digits and "-_.~" stay,
// a blank becomes "+", every other byte "%XX".
std::string QueryEscape(std::string_view text);

}  // namespace registry
