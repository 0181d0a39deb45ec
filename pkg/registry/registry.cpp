/*
 * Builds the two clients for a Harbor registry from one configuration section and prepares the
 * local work directories. InitHarborRegistry drives the steps in order: it parses the URL and
 * account, sets up the registry client, derives the management client from the same values, makes
 * sure the approval project exists, then creates the directories. A step that fails returns its
 * error at once and the later ones do not run. Both clients take their TLS settings from TlsFor
 * and their time limits from TransportOptions, so a change in either helper reaches both.
 */
#include "pkg/registry/registry.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <nlohmann/json.hpp>

#include "pkg/logger/logger.h"
#include "pkg/utils/base64.h"
#include "pkg/utils/json_parse.h"
#include "pkg/utils/utils.h"

namespace registry {

namespace {

// Harbor's own transport limits: a connection attempt (TLS handshake
// included) may take 30 seconds, idle connections are probed every 30.
constexpr std::chrono::seconds kConnectTimeout{30};
constexpr std::chrono::seconds kKeepAlive{30};
// A registry transfer that moves nothing for this long has hung.
constexpr std::chrono::seconds kStallTimeout{120};
// Management calls are small JSON exchanges; a copy of an artifact mounts
// blobs inside the registry and takes seconds at most.
constexpr std::chrono::minutes kManagementCallLimit{5};

// Holds what both clients share; the TLS part stays at its default here, so a caller must set
// `tls` before it builds a client from the result.
httpclient::Options TransportOptions() {
  httpclient::Options o;
  o.connect_timeout = kConnectTimeout;
  o.stall_timeout = kStallTimeout;
  o.keepalive = kKeepAlive;
  o.reuse_connections = true;
  return o;
}

// With `skip_verify` the CA path is not even looked at, so a missing or empty path matters only
// when verification is on.
Expected<httpclient::TlsOptions> TlsFor(bool skip_verify, const std::string& ca_file) {
  if (skip_verify) {
    httpclient::TlsOptions tls;
    tls.verify = false;
    return tls;
  }
  return CreateSecureTLSConfig(ca_file);
}

// Works like mkdir -p: "/a/b/pusher" is tried as "/a", then "/a/b", then the whole path. Empty and
// root paths are refused before anything is created.
Status MakeDir(const std::string& dir) {
  if (dir.empty() || utils::CleanPath(dir) == "/") return Status::Failf("cannot save image in {}", dir);
  std::string cur;
  std::string clean = utils::CleanPath(dir);
  size_t pos = 0;
  while (pos != std::string::npos) {
    // Searching from pos + 1 steps over the leading slash, and later over the slash just handled.
    // The last search gives npos, which makes substr take the whole path and then ends the loop.
    pos = clean.find('/', pos + 1);
    cur = clean.substr(0, pos);
    if (cur.empty()) continue;
    // EEXIST is the normal case for parents and for a second start, so it is no failure.
    if (::mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST)
      return Status::Failf("mkdir {}: {}", cur, std::strerror(errno));
  }
  // mkdir reports EEXIST for a regular file too, so only this check tells an existing directory
  // from a file of the same name.
  struct stat st;
  if (::stat(clean.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Status::Failf("mkdir {}: not a directory", clean);
  return {};
}

// The PEM certificates in `pem` that parse.
size_t CountCertificates(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return 0;
  // Reads all PEM blocks in one pass; keys or CRLs may sit beside certificates, which is why the
  // entries are checked for an x509 below. A null result leaves the count at 0.
  STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr);
  size_t n = 0;
  if (infos) {
    for (int i = 0; i < sk_X509_INFO_num(infos); ++i)
      if (sk_X509_INFO_value(infos, i)->x509) ++n;
    sk_X509_INFO_pop_free(infos, X509_INFO_free);
  }
  BIO_free(bio);
  // A failed parse leaves entries in OpenSSL's per-thread error queue, where a later, unrelated
  // call could take them for its own.
  ERR_clear_error();
  return n;
}

}  // namespace

std::string RegistryServer::Reference(std::string_view project, std::string_view repository,
                                      std::string_view tag) const {
  return fmt::format("{}/{}/{}:{}", Host(), project, repository, tag);
}

Expected<std::pair<std::string, std::string>> ParseServerAuth(const std::string& auth) {
  auto decoded = utils::Base64Decode(auth);
  if (!decoded) return Status::Fail("illegal base64 data in Server Auth");
  // Splits at the first colon, so "robot:pa:ss:word" gives user "robot" and password "pa:ss:word".
  // Either half may be empty.
  auto colon = decoded->find(':');
  if (colon == std::string::npos) return Status::Fail("invalid Server Auth");
  return std::pair{decoded->substr(0, colon), decoded->substr(colon + 1)};
}

Expected<httpclient::TlsOptions> CreateSecureTLSConfig(const std::string& ca_file) {
  std::string path = utils::CleanPath(ca_file);
  std::ifstream in(path, std::ios::binary);
  if (!in) return Status::Failf("load ca file failed: open {}: {}", path, std::strerror(errno));
  struct stat st;
  // Opening a directory for reading can succeed on Linux and fail only at the read, so without
  // this check the error would wrongly speak of missing certificates.
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    return Status::Failf("load ca file failed: read {}: is a directory", path);
  std::stringstream text;
  text << in.rdbuf();
  if (CountCertificates(text.str()) == 0) return Status::Fail("append certs from pem failed");
  httpclient::TlsOptions tls;
  // The settings carry the path, not the text just checked.
  tls.ca_file = path;
  tls.ca_file_only = true;
  tls.min_tls12 = true;
  tls.verify = true;
  return tls;
}

Expected<std::shared_ptr<const httpclient::Client>> CreateHttpClient(bool skip_verify, const std::string& ca_file) {
  auto tls = TlsFor(skip_verify, ca_file);
  if (!tls.Ok()) return tls.Err();
  httpclient::Options o = TransportOptions();
  o.tls = *tls;
  return std::shared_ptr<const httpclient::Client>(std::make_shared<httpclient::Client>(o));
}

// Checks the URL first, then the account, then the TLS files, so with several bad settings the
// earliest of these is the one reported.
Expected<RegistryServer> NewRegistryServer(const config::RegistrySection& section) {
  auto url = ParseURL(section.ServerURL);
  if (!url.Ok()) return url.Err();
  auto account = ParseServerAuth(section.ServerAuth);
  if (!account.Ok()) return account.Err();
  auto client = CreateHttpClient(section.InsecureSkipTLSVerify, section.ServerCACertPath);
  if (!client.Ok()) return client.Err();
  RegistryServer r;
  r.ServerUrl = *url;
  r.Username = account->first;
  r.Password = account->second;
  r.ProjectDefault = section.ProjectPublic.empty() ? "library" : section.ProjectPublic;
  r.ProjectApprove = section.ProjectSecurity.empty() ? "security" : section.ProjectSecurity;
  r.HttpClient = *client;
  // Without a configured directory this gives "/storage/pusher" and "/storage/downloads". Nothing
  // is created here; InitMiddleStorage does that.
  std::string storage = section.StorageDir.empty() ? std::string(kDefaultStorageDir) : section.StorageDir;
  r.UploadDir = utils::CleanPath(storage + "/pusher");
  r.DownloadDir = utils::CleanPath(storage + "/downloads");
  return r;
}

// The Basic header is built once and sent with every call. The management client owns its own HTTP
// client, separate from the one in RegistryServer.
ClientSet::ClientSet(std::string base_url, std::string username, std::string password, httpclient::Options opts)
    : base_(std::move(base_url)),
      auth_header_("Basic " + utils::Base64Encode(username + ":" + password)),
      http_(std::move(opts)) {}

Expected<APIReply> ClientSet::Call(std::string_view method, const std::string& path,
                                   const std::string& json_body) const {
  httpclient::Request req;
  req.method = std::string(method);
  req.url = base_ + path;
  req.headers = {{"Authorization", auth_header_}, {"Accept", "application/json"}};
  // The content type goes out only with a body, so a call without one stays a bare request.
  if (!json_body.empty()) {
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = json_body;
  }
  // The deadline is a point in time, so it must be computed anew for each call.
  req.deadline = std::chrono::steady_clock::now() + kManagementCallLimit;
  auto r = http_.Do(req);
  if (!r.response.Ok()) return r.response.Err();
  APIReply reply;
  reply.status = r.response->status;
  reply.body = std::move(r.response->body);
  reply.headers = std::move(r.response->headers);
  return reply;
}

Status APIFailure(std::string_view method, std::string_view path, const APIReply& reply) {
  std::string text = fmt::format("{} {}: {}", method, path, httpclient::StatusText(reply.status));
  // Harbor explains a refusal as {"errors":[{"code":..., "message":...}]}.
  auto body = utils::ParseJSONOrDiscarded(reply.body);
  // A body that is not JSON, or has another shape, adds nothing, and the text ends after the
  // status. Each message found is appended in order, so two errors give "...: first: second".
  if (body.is_object() && body.contains("errors") && body["errors"].is_array()) {
    for (const auto& e : body["errors"]) {
      if (e.is_object() && e.contains("message") && e["message"].is_string())
        text += ": " + e["message"].get<std::string>();
    }
  }
  return Status::Fail(text);
}

Expected<std::shared_ptr<const ClientSet>> NewClientSet(const std::string& url, bool skip_verify,
                                                        const std::string& ca_file, const std::string& username,
                                                        const std::string& password) {
  auto u = ParseURL(url);
  if (!u.Ok()) return u.Err();
  std::string base = (u->scheme.empty() ? "https" : u->scheme) + "://" + (u->host.empty() ? "localhost" : u->host) +
                     (u->path.empty() ? "/api/v2.0" : u->path);
  while (base.ends_with('/')) base.pop_back();
  auto tls = TlsFor(skip_verify, ca_file);
  if (!tls.Ok()) return tls.Err();
  httpclient::Options o = TransportOptions();
  o.tls = *tls;
  return std::shared_ptr<const ClientSet>(std::make_shared<ClientSet>(base, username, password, o));
}

Status InitSecureProject(const ClientSet& client, const std::string& project, bool is_public) {
  nlohmann::ordered_json req;
  req["project_name"] = project;
  req["public"] = is_public;
  req["storage_limit"] = -1;
  auto r = client.Call("POST", "/projects", req.dump());
  if (!r.Ok()) return r.Err();
  // Accepting 409 lets start-up run again against a registry that already has the project; its
  // settings are then left as they are.
  if (r->Success() || r->status == 409) return {};
  return APIFailure("POST", "/projects", *r);
}

Status InitMiddleStorage(const std::string& upload_dir, const std::string& download_dir) {
  // Upload comes first, and a failure there leaves the download directory untouched.
  for (const auto* dir : {&upload_dir, &download_dir}) {
    if (Status st = MakeDir(*dir); !st.Ok()) return st;
  }
  return {};
}

Expected<Clients> InitHarborRegistry(const config::RegistrySection& section) {
  auto server = NewRegistryServer(section);
  if (!server.Ok()) return server.Err();
  // Uses the URL and account already parsed for the registry client, so both clients address the
  // same host with the same credentials.
  auto harbor = NewClientSet(server->ServerUrl.String(), section.InsecureSkipTLSVerify, section.ServerCACertPath,
                             server->Username, server->Password);
  if (!harbor.Ok()) return harbor.Err();
  if (Status st = InitSecureProject(**harbor, server->ProjectApprove, false); !st.Ok()) return st;
  if (Status st = InitMiddleStorage(server->UploadDir, server->DownloadDir); !st.Ok()) return st;
  // The server is moved out only here, after its last use above.
  return Clients{std::make_shared<const RegistryServer>(std::move(*server)), *harbor};
}

}  // namespace registry
