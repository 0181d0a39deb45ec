// Bearer tokens of the registry. A request without a valid token is
// answered 401 with a "Www-Authenticate" challenge naming a token service;
// these functions turn the challenge into a token with the registry account.
// The token requests go out with the registry client's TLS settings. Their
// log lines are plain levelled lines on standard error; neither password
// nor token is ever logged.
#pragma once

#include <string>

#include "pkg/errcode/status.h"
#include "pkg/httpclient/httpclient.h"

namespace registry {

struct Challenge {
  std::string realm;    // the token service's URL
  std::string service;  // the service name
  std::string scope;    // the challenge's scope followed by ",push"
};

// The three comma-separated pieces "Bearer realm=", "service=" and
// "scope=", in that order; "invalid Www-Authenticate header: %s" when
// there are fewer than three.
errcode::Expected<Challenge> ParseAuthHeader(const std::string& header);

// GET to the realm with the query "scope" and "service" and the account as
// Basic credentials. For pulls.
errcode::Expected<std::string> GetPullRegistryAuthToken(const httpclient::Client& client, const std::string& header,
                                                        const std::string& username, const std::string& password);

// POST to the realm of the form "Password", "Username", "scope" and
// "service", without Basic credentials. For pushes.
errcode::Expected<std::string> GetPushRegistryAuthToken(const httpclient::Client& client, const std::string& header,
                                                        const std::string& username, const std::string& password);

}  // namespace registry
