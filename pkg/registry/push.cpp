/*
 * Pushes an image to a registry over its HTTP API. Each blob is hashed, looked up by digest and,
 * if absent, uploaded in chunks; PushManifest then ties the blobs together under a tag. Layers and
 * config should be pushed before the manifest, since registries commonly refuse one that names
 * blobs they do not hold. Two pieces of state carry over between calls: the digest cache, which
 * keeps lookup, upload and manifest in agreement, and the bearer token, which replaces basic
 * authentication once obtained.
 */
#include "pkg/registry/push.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <openssl/evp.h>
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

// Both ends are inclusive, so 1000 bytes from 0 give "0-999" and the next chunk begins at 1000.
std::string ContentRange(uint64_t first, size_t length) {
  // An empty body covers no byte; the registry takes "0-0" for it.
  uint64_t last = length == 0 ? first : first + length - 1;
  return fmt::format("{}-{}", first, last);
}

// Reads up to `n` bytes at `offset`, fewer only at the end of the file.
Expected<size_t> ReadAt(int fd, char* buf, size_t n, uint64_t offset) {
  // One pread may return less than asked for. Looping until the buffer is full lets callers treat
  // a result of 0 as the end of the file.
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd, buf + got, n - got, static_cast<off_t>(offset + got));
    if (r < 0) {
      // Interrupted by a signal before reading anything; the same read is simply tried again.
      if (errno == EINTR) continue;
      return Status::Fail(std::strerror(errno));
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return got;
}

}  // namespace

// Serves as the key of the digest cache as well as the name in logs, so two parts of one file must
// differ here. A part of 1024 bytes at 512 in a.tar is "a.tar[512+1024]", and a whole file is just
// its path.
std::string BlobFile::Name() const {
  if (offset == 0 && !size) return path;
  return fmt::format("{}[{}+{}]", path, offset, size ? *size : 0);
}

Pusher::Pusher(const RegistryServer& server, size_t chunk_size)
    : Pusher(server.ServerUrl, server.HttpClient, server.Username, server.Password, chunk_size) {}

// The chunk size is raised to at least 1, because with 0 the upload loop would send empty chunks
// and never advance.
Pusher::Pusher(URL endpoint, std::shared_ptr<const httpclient::Client> client, std::string username,
               std::string password, size_t chunk_size)
    : endpoint_(std::move(endpoint)),
      client_(std::move(client)),
      username_(std::move(username)),
      password_(std::move(password)),
      chunk_size_(std::max<size_t>(chunk_size, 1)) {
  // The registry's API lives at the root of its host; a path in the
  // configured URL is the management API's, never a prefix of /v2.
  endpoint_.path.clear();
  endpoint_.query.clear();
}

// The token is read when the request is built. After RenewToken a request must therefore be built
// anew; sending the earlier one again would repeat the old credentials.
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

// Exchanges the registry's challenge and the account for a bearer token, which later requests then
// carry. If that fails, the previous token stays in place.
Status Pusher::RenewToken(const std::string& challenge) {
  auto token = GetPushRegistryAuthToken(*client_, challenge, username_, password_);
  if (!token.Ok()) return token.Err();
  auth_token_ = std::move(*token);
  return {};
}

// Fills the cache ahead of time, so that DigestOf need not read the file. The digest is taken as
// given and goes into URLs and the manifest unchanged, so it must have the "sha256:" form with
// lowercase hex that DigestOf produces.
void Pusher::KnowDigest(const BlobFile& file, std::string digest) {
  if (!file.size) return;  // a whole file's size is read when it is digested
  digests_[file.Name()] = FileDigest{std::move(digest), static_cast<int64_t>(*file.size)};
}

// Hashes a file or a part of one, once per name. Later calls return the cached value without
// looking at the file, so its content must not change while this Pusher is in use.
Expected<Pusher::FileDigest> Pusher::DigestOf(const BlobFile& file) {
  std::string key = file.Name();
  if (auto it = digests_.find(key); it != digests_.end()) return it->second;
  utils::Fd fd(::open(file.path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.fd < 0) return Status::Failf("open {}: {}", file.path, std::strerror(errno));
  uint64_t size = 0;
  if (file.size) {
    size = *file.size;
  } else {
    struct stat st;
    // Asks the open descriptor and not the path, so the size belongs to the very file that is read
    // below.
    if (::fstat(fd.fd, &st) != 0) return Status::Failf("stat {}: {}", file.path, std::strerror(errno));
    size = static_cast<uint64_t>(st.st_size);
  }
  // Owned by a smart pointer because the read errors below return early.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> sha(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr);
  std::vector<char> buf(1 << 20);
  for (uint64_t done = 0; done < size;) {
    auto n = ReadAt(fd.fd, buf.data(), std::min<uint64_t>(buf.size(), size - done), file.offset + done);
    if (!n.Ok()) return Status::Failf("read {}: {}", file.path, n.Message());
    // Without this check a file shorter than expected would keep the loop running forever, as the
    // count would stop growing.
    if (*n == 0) return Status::Failf("read {}: the file ends before its {} bytes", key, size);
    EVP_DigestUpdate(sha.get(), buf.data(), *n);
    done += *n;
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(sha.get(), md, &len);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  // High half of the byte first: 0xa5 becomes "a5".
  for (unsigned int i = 0; i < len; ++i) {
    hex += kHex[md[i] >> 4];
    hex += kHex[md[i] & 15];
  }
  FileDigest d{"sha256:" + hex, static_cast<int64_t>(size)};
  // Stored only after a complete read, so a failed attempt leaves nothing behind and the next call
  // hashes again.
  digests_[key] = d;
  return d;
}

Status Pusher::PushLayer(const BlobFile& file, const std::string& name, const std::string& repository) {
  return PushBlob(file, name, repository, false);
}

Status Pusher::PushConfig(const BlobFile& file, const std::string& name, const std::string& repository) {
  return PushBlob(file, name, repository, true);
}

// Shared path of layers and configs: look the blob up, open an upload, send the data. A blob the
// registry already has counts as success and sends nothing, so repeating an interrupted push skips
// the blobs that were finished.
Status Pusher::PushBlob(const BlobFile& file, const std::string& name, const std::string& repository, bool is_config) {
  auto exists = CheckLayerExist(file, repository);
  if (!exists.Ok())
    return Status::Fail((is_config ? "check layer exist failed," : "check layer exist failed, ") + exists.Message());
  if (*exists) {
    logger::Infof("%s Already exist", name);
    return {};
  }
  if (is_config) logger::Infof("start push image config %s", name);
  auto location = StartPushing(repository);
  if (!location.Ok()) return Status::Failf("startPushing Error, {}", location.Message());
  return ChunkUpload(file, *location);
}

// Asks for the blob by digest with HEAD, so no content is transferred. True and false stand for
// 200 and 404; any other final status is an error, so that a registry problem is not mistaken for
// a missing blob.
Expected<bool> Pusher::CheckLayerExist(const BlobFile& file, const std::string& repository) {
  auto d = DigestOf(file);
  if (!d.Ok()) {
    logger::Errorf("Failed to calculate SHA256 hash for file %s: %s", file.Name(), d.Message());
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
  // A 401 without a challenge gives nothing to request a token with, so it drops to the switch and
  // is reported as unexpected.
  if (r.response->status == 401 && !r.response->Header("www-authenticate").empty()) {
    std::string challenge = r.response->Header("www-authenticate");
    logger::Infof("Received Www-Authenticate header: %s", challenge);
    if (Status st = RenewToken(challenge); !st.Ok()) {
      logger::Errorf("Failed to get token: %s", st.Message());
      return st;
    }
    logger::Infof("Obtained a push token");
    logger::Infof("Sending request with Bearer token...");
    // Retried once only. A second 401 also ends in the switch, which rules out an endless exchange
    // with a registry that keeps refusing.
    r = client_->Do(NewRequest("HEAD", url));
    if (!r.response.Ok()) {
      logger::Errorf("Failed to send request with Bearer token: %s", r.response.Message());
      return r.response.Err();
    }
    logger::Infof("Received response with status code: %d", r.response->status);
  }
  switch (r.response->status) {
    case 200:
      logger::Infof("Layer exists: %s", file.Name());
      return true;
    case 404:
      logger::Infof("Layer does not exist: %s", file.Name());
      return false;
    default:
      logger::Errorf("Unexpected status code: %d for URL: %s", r.response->status, url);
      return Status::Failf("head {} failed, statusCode is {}", url, r.response->status);
  }
}

// Opens an upload session and returns its location, which may be relative; ChunkUpload resolves
// it. The token from the HEAD request is tried first, and a 401 leads to one renewal and one
// retry, for instance when that token does not allow writing.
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
  // Judges the first answer or the retried one alike. Another 401 is not accepted here and is
  // reported below with the response body.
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
  return Status::Failf("upload failed with status code: {}, response body: {}", r.response->status, r.response->body);
}

// Sends every chunk but the last with PATCH, and the last with PUT, which also closes the upload.
// With 2500 bytes and chunks of 1000 that is PATCH 0-999, PATCH 1000-1999 and PUT 2000-2499. When
// the size is an exact multiple, the last full chunk is the PUT, so no empty request follows.
Status Pusher::ChunkUpload(const BlobFile& file, const std::string& location) {
  logger::Debugf("push file %s to %s", file.Name(), location);
  // Usually answered from the cache, as CheckLayerExist has just hashed the same file.
  auto d = DigestOf(file);
  if (!d.Ok()) return d.Err();
  utils::Fd fd(::open(file.path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.fd < 0) return Status::Failf("open {}: {}", file.path, std::strerror(errno));
  const uint64_t size = static_cast<uint64_t>(d->size);

  // Upload locations may be relative to the registry, and carry a query of
  // their own or none.
  std::string current = ResolveReference(endpoint_, location);
  for (uint64_t offset = 0;;) {
    // The subtraction cannot wrap: the loop only continues when count is below size, and offset
    // then takes that value.
    uint64_t length = std::min<uint64_t>(chunk_size_, size - offset);
    uint64_t count = offset + length;
    double percent = size == 0 ? 100.0 : static_cast<double>(count) / static_cast<double>(size) * 100;
    logger::Infof("Pushing %s ... %.2f%s", file.Name(), percent, "%");
    // For an empty file this holds on the first pass, so a single PUT without a body does the
    // whole upload.
    bool last = count >= size;
    // An empty file is still one blob: it is closed with the empty digest.
    std::string url = last ? AddQueryParam(current, "digest=" + d->digest) : current;
    auto req = NewRequest(last ? "PUT" : "PATCH", url);
    req.headers.emplace_back("Content-Type", "application/octet-stream");
    req.headers.emplace_back("Content-Range", ContentRange(offset, length));
    // The chunk streams from the file; none is held in memory whole.
    uint64_t sent = 0;
    // The body callback can only signal failure with -1, so the reason is kept here for use after
    // the request.
    Status read_failure;
    if (length > 0) {
      req.body_size = length;
      // Captures this pass's variables by reference, which works because the request is sent
      // before the pass ends. The callback must not be kept beyond that.
      req.body_source = [&](char* buf, size_t n) -> long {
        // Never reads past the chunk, even when the client's buffer is larger. Returning 0 tells
        // the client that the body is complete.
        uint64_t want = std::min<uint64_t>(n, length - sent);
        if (want == 0) return 0;
        // Three parts make up the position: where the blob starts in the file, where the chunk
        // starts in the blob, and how much of the chunk has been sent.
        auto got = ReadAt(fd.fd, buf, want, file.offset + offset + sent);
        // The end of the file is an error here, since the request has already announced the full
        // chunk length.
        if (!got.Ok() || *got == 0) {
          read_failure = Status::Failf("read {}: {}", file.Name(), got.Ok() ? "unexpected end of file" : got.Message());
          return -1;
        }
        sent += *got;
        return static_cast<long>(*got);
      };
    }
    logger::Debugf("%s %s", req.method, url);
    auto r = client_->Do(req);
    // Checked before the response, because an aborted body would otherwise surface as a transport
    // error that hides the real cause.
    if (!read_failure.Ok()) return read_failure;
    if (!r.response.Ok()) return r.response.Err();
    if (last) {
      if (r.response->status != 201) return Status::Failf("PUT chunk layer error,code is {}", r.response->status);
      return {};
    }
    // A chunk is accepted only with 202 and a new location. Other statuses, 401 included, end the
    // upload, as the token is renewed only in the two steps before it.
    std::string next = r.response->Header("location");
    if (r.response->status != 202 || next.empty())
      return Status::Failf("PATCH chunk file error,code is {}", r.response->status);
    // The next chunk goes to the location from this answer, not to the first one, because a
    // registry may keep upload state in it.
    current = ResolveReference(endpoint_, next);
    offset = count;
  }
}

// Describes the image by the digests and sizes of its blobs, in the order the layers are given,
// and stores that under the tag. Blobs already pushed by this Pusher are in the cache, so their
// files are not read again.
Status Pusher::PushManifest(const std::vector<BlobFile>& layers, const BlobFile& config_file,
                            const std::string& repository, const std::string& tag) {
  auto config = DigestOf(config_file);
  if (!config.Ok()) return config.Err();
  // The ordered type keeps keys in insertion order, so the same image gives the same bytes and
  // thus the same manifest digest.
  nlohmann::ordered_json m;
  m["schemaVersion"] = 2;
  m["mediaType"] = kManifestMediaType;
  m["config"] = {{"mediaType", kConfigMediaType}, {"size", config->size}, {"digest", config->digest}};
  // Set explicitly, so that an image without layers is written with "[]" and not without the key.
  m["layers"] = nlohmann::ordered_json::array();
  for (const auto& layer : layers) {
    auto d = DigestOf(layer);
    if (!d.Ok()) return d.Err();
    m["layers"].push_back({{"mediaType", kLayerMediaType}, {"size", d->size}, {"digest", d->digest}});
  }
  std::string url = endpoint_.Origin() + "/v2/" + repository + "/manifests/" + tag;
  auto req = NewRequest("PUT", url);
  // Must agree with the mediaType inside the body, since the registry uses this header to tell
  // which kind of manifest it receives.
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
