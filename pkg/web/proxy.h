// The HTTP proxy that the environment names for a connection, read as
// libcurl reads it for the agent's other outbound requests: for a TLS
// target "https_proxy" or "HTTPS_PROXY", else "all_proxy" or "ALL_PROXY";
// hosts that "no_proxy" or "NO_PROXY" lists ("*", a name, or a domain that
// the host ends in) go direct.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "pkg/errcode/status.h"

namespace web {

struct HttpProxy {
  std::string host;           // name or address, without brackets
  std::string port = "1080";  // libcurl's default for a proxy
  std::string authorization;  // "Basic ..." when the URL carries a user, else empty
};

using ProxyGetenv = std::function<std::optional<std::string>(const std::string& name)>;

// The process environment.
std::optional<std::string> ProcessEnv(const std::string& name);

// The proxy for a TLS connection to `host`; nullopt for a direct one. A
// proxy URL that is not "[http://][user[:password]@]host[:port]" fails.
errcode::Expected<std::optional<HttpProxy>> TlsProxyFor(const std::string& host,
                                                        const ProxyGetenv& getenv = ProcessEnv);

}  // namespace web
