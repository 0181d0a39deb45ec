// The server's connection to its Harbor registry: the registry client that
// speaks the Docker registry v2 API (pushes and pulls of images), the Harbor
// management client (projects, artifacts, tags), and the start-up step that
// builds both, makes sure the approval project exists and creates the two
// local work directories.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/config/config.h"
#include "pkg/errcode/status.h"
#include "pkg/httpclient/httpclient.h"
#include "pkg/registry/url.h"

namespace registry {

using errcode::Expected;
using errcode::Status;

// The registry connection, made once at start-up and read-only afterwards.
struct RegistryServer {
  URL ServerUrl;
  std::string Username;
  std::string Password;        // secret
  std::string ProjectDefault;  // released images ("library" when not configured)
  std::string ProjectApprove;  // images awaiting approval ("security" when not configured)
  std::shared_ptr<const httpclient::Client> HttpClient;
  // Where uploads are unpacked and downloads written.
  std::string UploadDir;
  std::string DownloadDir;

  // The host (with port) as image references name the registry.
  const std::string& Host() const { return ServerUrl.host; }
  // scheme://host, the root below which /v2 lives.
  std::string Endpoint() const { return ServerUrl.Origin(); }
  // host/project/repository:tag, the reference of an image in the registry.
  std::string Reference(std::string_view project, std::string_view repository, std::string_view tag) const;
};

// User name and password from ServerAuth: standard base64 of "user:password"
// (the password may itself hold colons). "invalid Server Auth" without one.
Expected<std::pair<std::string, std::string>> ParseServerAuth(const std::string& auth);

// TLS settings that trust exactly the certificates of `ca_file` and accept
// TLS 1.2 and later. Fails with "load ca file failed: ..." when the file
// cannot be read, "append certs from pem failed" when it holds none.
Expected<httpclient::TlsOptions> CreateSecureTLSConfig(const std::string& ca_file);

// The registry client: verification off when `skip_verify`, otherwise the
// settings of CreateSecureTLSConfig. Connections are reused; a connection
// attempt is limited, and so is a transfer that stops moving.
Expected<std::shared_ptr<const httpclient::Client>> CreateHttpClient(bool skip_verify, const std::string& ca_file);

// The connection from the configuration section.
Expected<RegistryServer> NewRegistryServer(const config::RegistrySection& section);

// One answer of the management API.
struct APIReply {
  long status = 0;
  std::string body;
  std::map<std::string, std::string> headers;  // names in lower case

  bool Success() const { return status >= 200 && status < 300; }
};

// The Harbor management API client: every call carries the registry
// account as Basic credentials and goes below the management base URL.
class ClientSet {
 public:
  ClientSet(std::string base_url, std::string username, std::string password, httpclient::Options opts);

  // Runs one call; `path` is below the base URL and carries its query. A
  // transport failure is an error; any HTTP answer is a reply.
  Expected<APIReply> Call(std::string_view method, const std::string& path, const std::string& json_body = "") const;

  // The base URL: the configured URL's scheme ("https" when none), host
  // ("localhost" when none) and path ("/api/v2.0" when none).
  const std::string& BaseURL() const { return base_; }

 private:
  std::string base_;
  std::string auth_header_;  // secret: "Basic ..."
  httpclient::Client http_;
};

// The failure a reply that is no success stands for:
// "<method> <path>: <status> <reason>[: <message of Harbor's error body>]".
Status APIFailure(std::string_view method, std::string_view path, const APIReply& reply);

Expected<std::shared_ptr<const ClientSet>> NewClientSet(const std::string& url, bool skip_verify,
                                                        const std::string& ca_file, const std::string& username,
                                                        const std::string& password);

// Creates the project (not public, no storage limit). A project that
// exists already (409) counts as success.
Status InitSecureProject(const ClientSet& client, const std::string& project, bool is_public);

// Creates each directory that is missing, with its parents, mode 0755. An
// empty path or "/" is refused with "cannot save image in %s".
Status InitMiddleStorage(const std::string& upload_dir, const std::string& download_dir);

// The two clients, made once at start-up and read-only afterwards; start-up
// owns them and hands them to the web API in its dependency record.
struct Clients {
  std::shared_ptr<const RegistryServer> registry;  // the registry connection (RegistryClient)
  std::shared_ptr<const ClientSet> harbor;         // the management client (HarborClient)
};

// The start-up step: builds both clients from section Registry of the
// configuration, creates the approval project and the work directories.
// A failure is returned; start-up ends with it.
Expected<Clients> InitHarborRegistry(const config::RegistrySection& section);

// The parent of the two work directories when the configuration names none.
inline constexpr std::string_view kDefaultStorageDir = "/storage";

}  // namespace registry
