#include "pkg/registry/push.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

#include "pkg/logger/logger.h"
#include "pkg/registry/token.h"
#include "pkg/utils/base64.h"
#include "pkg/utils/fd.h"
#include "pkg/utils/utils.h"

namespace registry {

namespace {

using errcode::Expected;
using errcode::Status;

std::string ContentRange(uint64_t first, size_t length) {
  // An empty body covers no byte; the registry takes "0-0" for it.
  uint64_t last = length == 0 ? first : first + length - 1;
  return fmt::format("{}-{}", first, last);
}

// Reads up to `n` bytes at `offset`, fewer only at the end of the file.
Expected<size_t> ReadAt(int fd, char* buf, size_t n, uint64_t offset) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd, buf + got, n - got, static_cast<off_t>(offset + got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return Status::Fail(std::strerror(errno));
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return got;
}

}  // namespace

Pusher::Pusher(const RegistryServer& server)
    : Pusher(server.ServerUrl, server.HttpClient, server.Username, server.Password) {}

Pusher::Pusher(URL endpoint, std::shared_ptr<const httpclient::Client> client, std::string username,
               std::string password)
    : endpoint_(std::move(endpoint)),
      client_(std::move(client)),
      username_(std::move(username)),
      password_(std::move(password)) {
  // The registry's API lives at the root of its host; a path in the
  // configured URL is the management API's, never a prefix of /v2.
  endpoint_.path.clear();
  endpoint_.query.clear();
}

httpclient::Request Pusher::NewRequest(std::string method, std::string url) const {
  httpclient::Request req;
  req.method = std::move(method);
  req.url = std::move(url);
  if (!auth_token_.empty()) {
    req.headers.emplace_back("Authorization", "Bearer " + auth_token_);
  } else {
    req.headers.emplace_back("Authorization", "Basic " + utils::Base64Encode(username_ + ":" + password_));
  }
  return req;
}

Status Pusher::RenewToken(const std::string& challenge) {
  auto token = GetPushRegistryAuthToken(*client_, challenge, username_, password_);
  if (!token.Ok()) return token.Err();
  auth_token_ = std::move(*token);
  return {};
}

Expected<Pusher::FileDigest> Pusher::DigestOf(const std::string& file) {
  if (auto it = digests_.find(file); it != digests_.end()) return it->second;
  auto hex = utils::Sha256Hash(file);
  if (!hex.Ok()) return hex.Err();
  auto size = utils::GetFileSize(file);
  if (!size.Ok()) return size.Err();
  FileDigest d{"sha256:" + *hex, *size};
  digests_[file] = d;
  return d;
}

Status Pusher::PushLayer(const std::string& file, const std::string& name, const std::string& repository) {
  return PushBlob(file, name, repository, false);
}

Status Pusher::PushConfig(const std::string& file, const std::string& name, const std::string& repository) {
  return PushBlob(file, name, repository, true);
}

Status Pusher::PushBlob(const std::string& file, const std::string& name, const std::string& repository,
                        bool is_config) {
  auto exists = CheckLayerExist(file, repository);
  if (!exists.Ok()) return Status::Fail((is_config ? "check layer exist failed," : "check layer exist failed, ") + exists.Message());
  if (*exists) {
    logger::Infof("%s Already exist", name);
    return {};
  }
  if (is_config) logger::Infof("start push image config %s", name);
  auto location = StartPushing(repository);
  if (!location.Ok()) return Status::Failf("startPushing Error, {}", location.Message());
  return ChunkUpload(file, *location);
}

Expected<bool> Pusher::CheckLayerExist(const std::string& file, const std::string& repository) {
  auto d = DigestOf(file);
  if (!d.Ok()) {
    logger::Errorf("Failed to calculate SHA256 hash for file %s: %s", file, d.Message());
    return d.Err();
  }
  std::string url = endpoint_.Origin() + "/v2/" + repository + "/blobs/" + d->digest;
  logger::Infof("Constructed URL: %s", url);
  logger::Infof("Set Basic Auth with Username: %s", username_);
  logger::Infof("Sending request to %s", url);
  auto r = client_->Do(NewRequest("HEAD", url));
  if (!r.response.Ok()) {
    logger::Errorf("Failed to send request: %s", r.response.Message());
    return r.response.Err();
  }
  logger::Infof("Received response with status code: %d", r.response->status);
  if (r.response->status == 401 && !r.response->Header("www-authenticate").empty()) {
    std::string challenge = r.response->Header("www-authenticate");
    logger::Infof("Received Www-Authenticate header: %s", challenge);
    if (Status st = RenewToken(challenge); !st.Ok()) {
      logger::Errorf("Failed to get token: %s", st.Message());
      return st;
    }
    logger::Infof("Obtained a push token");
    logger::Infof("Sending request with Bearer token...");
    r = client_->Do(NewRequest("HEAD", url));
    if (!r.response.Ok()) {
      logger::Errorf("Failed to send request with Bearer token: %s", r.response.Message());
      return r.response.Err();
    }
    logger::Infof("Received response with status code: %d", r.response->status);
  }
  switch (r.response->status) {
    case 200:
      logger::Infof("Layer exists: %s", file);
      return true;
    case 404:
      logger::Infof("Layer does not exist: %s", file);
      return false;
    default:
      logger::Errorf("Unexpected status code: %d for URL: %s", r.response->status, url);
      return Status::Failf("head {} failed, statusCode is {}", url, r.response->status);
  }
}

Expected<std::string> Pusher::StartPushing(const std::string& repository) {
  std::string url = endpoint_.Origin() + "/v2/" + repository + "/blobs/uploads/";
  logger::Infof("Constructed upload URL: %s", url);
  if (!auth_token_.empty()) {
    logger::Infof("Using Bearer token for authentication");
  } else {
    logger::Infof("Using Basic Auth for authentication with Username: %s", username_);
  }
  logger::Infof("Sending upload request to %s", url);
  auto r = client_->Do(NewRequest("POST", url));
  if (!r.response.Ok()) {
    logger::Errorf("Failed to send upload request: %s", r.response.Message());
    return Status::Failf("failed to send upload request: {}", r.response.Message());
  }
  logger::Infof("Received upload response with status code: %d", r.response->status);
  if (r.response->status == 401) {
    logger::Infof("Authentication failed, attempting to get new token...");
    std::string challenge = r.response->Header("www-authenticate");
    if (challenge.empty()) {
      logger::Errorf("Www-Authenticate header is missing in response");
      return Status::Fail("Www-Authenticate header is missing in response");
    }
    if (Status st = RenewToken(challenge); !st.Ok()) {
      logger::Errorf("Failed to get new token: %s", st.Message());
      return Status::Failf("failed to get new token: {}", st.Message());
    }
    logger::Infof("Obtained a new push token");
    logger::Infof("Retrying upload request with new token...");
    r = client_->Do(NewRequest("POST", url));
    if (!r.response.Ok()) {
      logger::Errorf("Failed to retry upload request: %s", r.response.Message());
      return Status::Failf("failed to retry upload request: {}", r.response.Message());
    }
    logger::Infof("Received retry upload response with status code: %d", r.response->status);
  }
  if (r.response->status == 202) {
    std::string location = r.response->Header("location");
    if (location.empty()) {
      logger::Errorf("Location header is missing in response");
      return Status::Fail("location header is missing in response");
    }
    logger::Infof("Upload initiated successfully, location: %s", location);
    return location;
  }
  logger::Errorf("Upload failed with status code: %d, response body: %s", r.response->status, r.response->body);
  return Status::Failf("upload failed with status code: {}, response body: {}", r.response->status,
                       r.response->body);
}

Status Pusher::ChunkUpload(const std::string& file, const std::string& location) {
  logger::Debugf("push file %s to %s", file, location);
  auto d = DigestOf(file);
  if (!d.Ok()) return d.Err();
  utils::Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.fd < 0) return Status::Failf("open {}: {}", file, std::strerror(errno));
  struct stat st;
  if (::fstat(fd.fd, &st) != 0) return Status::Failf("stat {}: {}", file, std::strerror(errno));
  const uint64_t size = static_cast<uint64_t>(st.st_size);

  // Upload locations may be relative to the registry, and carry a query of
  // their own or none.
  std::string current = ResolveReference(endpoint_, location);
  // One buffer serves every chunk; the request sends it without a copy.
  httpclient::Request req;
  std::string chunk(kChunkSize, '\0');
  uint64_t offset = 0;
  for (;;) {
    auto n = ReadAt(fd.fd, chunk.data(), kChunkSize, offset);
    if (!n.Ok()) return Status::Failf("read {}: {}", file, n.Message());
    chunk.resize(*n);
    uint64_t count = offset + *n;
    double percent = size == 0 ? 100.0 : static_cast<double>(count) / static_cast<double>(size) * 100;
    logger::Infof("Pushing %s ... %.2f%s", file, percent, "%");
    bool last = count >= size || *n == 0;
    // An empty file is still one blob: it is closed with the empty digest.
    std::string url = last ? AddQueryParam(current, "digest=" + d->digest) : current;
    req = NewRequest(last ? "PUT" : "PATCH", url);
    req.headers.emplace_back("Content-Type", "application/octet-stream");
    req.headers.emplace_back("Content-Length", std::to_string(*n));
    req.headers.emplace_back("Content-Range", ContentRange(offset, *n));
    req.body = std::move(chunk);
    logger::Debugf("%s %s", req.method, url);
    auto r = client_->Do(req);
    chunk = std::move(req.body);
    chunk.resize(kChunkSize);
    if (!r.response.Ok()) return r.response.Err();
    if (last) {
      if (r.response->status != 201) return Status::Failf("PUT chunk layer error,code is {}", r.response->status);
      return {};
    }
    std::string next = r.response->Header("location");
    if (r.response->status != 202 || next.empty())
      return Status::Failf("PATCH chunk file error,code is {}", r.response->status);
    current = ResolveReference(endpoint_, next);
    offset = count;
  }
}

Status Pusher::PushManifest(const std::string& dest, const std::vector<std::string>& layers,
                            const std::string& config_name, const std::string& repository, const std::string& tag) {
  auto config = DigestOf(dest + "/" + config_name);
  if (!config.Ok()) return config.Err();
  nlohmann::ordered_json m;
  m["schemaVersion"] = 2;
  m["mediaType"] = kManifestMediaType;
  m["config"] = {{"mediaType", kConfigMediaType}, {"size", config->size}, {"digest", config->digest}};
  m["layers"] = nlohmann::ordered_json::array();
  for (const auto& layer : layers) {
    auto d = DigestOf(layer);
    if (!d.Ok()) return d.Err();
    m["layers"].push_back({{"mediaType", kLayerMediaType}, {"size", d->size}, {"digest", d->digest}});
  }
  std::string url = endpoint_.Origin() + "/v2/" + repository + "/manifests/" + tag;
  auto req = NewRequest("PUT", url);
  req.headers.emplace_back("Content-Type", std::string(kManifestMediaType));
  req.body = m.dump();
  logger::Debugf("PUT %s", url);
  auto r = client_->Do(req);
  if (!r.response.Ok()) {
    logger::Errorf("push manifest post error,%s", r.response.Message());
    return r.response.Err();
  }
  if (r.response->status != 201)
    return Status::Failf("put manifest failed, code is {}, body: {}", r.response->status, r.response->body);
  return {};
}

}  // namespace registry
