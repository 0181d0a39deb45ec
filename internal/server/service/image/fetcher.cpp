/*
 * Copies an image from a registry into a tar file without holding a layer in memory. The
 * constructor settles whether a bearer token is needed, and FetchAndSave then reads the manifest
 * and calls FetchBlob for the configuration and for each layer in turn. All of them append to one
 * archive writer, so the order of the calls is the order of the members, and a member once begun
 * cannot be taken back. Any failure therefore ends the whole download and leaves a partial file at
 * the archive path for the caller to remove.
 */
#include "internal/server/service/image/fetcher.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <nlohmann/json.hpp>

#include "pkg/httpclient/httpclient.h"
#include "pkg/logger/logger.h"
#include "pkg/registry/push.h"
#include "pkg/registry/token.h"
#include "pkg/utils/fd.h"
#include "pkg/utils/json_parse.h"

namespace server::service::image {

namespace {

using errcode::Expected;
using errcode::Status;

// Takes the prefix of 7 characters plus exactly 64 lowercase hex digits, 71 in all. Uppercase is
// refused, which fits Hex below: FetchBlob compares its lowercase output with the digest as plain
// text. A slash or a dot cannot pass, so a digest adds no path elements to a member name or URL.
bool IsSha256Digest(std::string_view d) {
  if (!d.starts_with("sha256:") || d.size() != 7 + 64) return false;
  for (char ch : d.substr(7))
    if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'))) return false;
  return true;
}

// Writes the high half of a byte first: 0xaf becomes "af".
std::string Hex(const unsigned char* d, size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += kHex[d[i] >> 4];
    out += kHex[d[i] & 15];
  }
  return out;
}

// libarchive may have no message for a failure, and a null pointer must not reach the formatter.
Status ArchiveFailure(struct archive* a, std::string_view what) {
  const char* e = archive_error_string(a);
  return Status::Failf("{}: {}", what, e ? e : "archive error");
}

// One regular-file member: only its name, mode 0644 and size are set.
Status WriteHeader(struct archive* tar, const std::string& name, int64_t size) {
  archive_entry* e = archive_entry_new();
  archive_entry_set_pathname(e, name.c_str());
  archive_entry_set_filetype(e, AE_IFREG);
  archive_entry_set_perm(e, 0644);
  archive_entry_set_size(e, size);
  int r = archive_write_header(tar, e);
  // The entry is freed before the result is looked at, so both outcomes release it; the error text
  // belongs to the writer, not to the entry.
  archive_entry_free(e);
  if (r != ARCHIVE_OK) return ArchiveFailure(tar, "write header " + name);
  return {};
}

// For content that is already in memory. The size goes into the header ahead of the data, so a
// short write would leave the member incomplete and counts as a failure.
Status WriteMember(struct archive* tar, const std::string& name, const std::string& content) {
  if (Status st = WriteHeader(tar, name, static_cast<int64_t>(content.size())); !st.Ok()) return st;
  if (archive_write_data(tar, content.data(), content.size()) != static_cast<la_ssize_t>(content.size()))
    return ArchiveFailure(tar, "write " + name);
  return {};
}

}  // namespace

// A name without a slash is used whole, because npos + 1 wraps to 0. "team/app" with version "2"
// gives "app-2.tar".
std::string DownloadFileName(const std::string& name, const std::string& version) {
  return name.substr(name.rfind('/') + 1) + "-" + version + ".tar";
}

// `server` is kept by reference and has to outlive the fetcher. The constructor performs network
// requests and the probe alone may take up to a minute, so it is not cheap to create one.
RegistryFetcher::RegistryFetcher(const registry::RegistryServer& server, const storage::db::models::Image& image,
                                 std::string archive_path)
    : server_(server),
      image_name_(image.ProjectName + "/" + image.Name),
      version_(image.Version),
      archive_path_(std::move(archive_path)) {
  // The registry says with its first refusal whether it wants a token; a
  // failed exchange only leaves the requests without one.
  httpclient::Request probe;
  probe.url = server_.Endpoint() + "/v2/" + image_name_ + "/manifests/" + version_;
  probe.headers = {{"Accept", std::string(registry::kManifestMediaType)}};
  probe.deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  auto r = server_.HttpClient->Do(probe);
  // A failed request or any status but 401 leaves the token empty. Nothing is reported here, since
  // FetchAndSave asks for the same manifest again and returns its failure.
  if (!r.response.Ok() || r.response->status != 401) return;
  std::string challenge = r.response->Header("www-authenticate");
  if (challenge.empty()) return;
  auto token = registry::GetPullRegistryAuthToken(*server_.HttpClient, challenge, server_.Username, server_.Password);
  if (token.Ok()) auth_token_ = std::move(*token);
}

// Two callbacks share the work: the header callback starts the tar member with the declared
// length, then the body callback writes and hashes the chunks as they arrive. Neither can return a
// Status, so they note their failure in a local variable and stop the transfer, and the checks
// after the request turn it into the result.
Status RegistryFetcher::FetchBlob(struct archive* tar, const std::string& member, const std::string& digest) {
  httpclient::Request req;
  req.url = server_.Endpoint() + "/v2/" + image_name_ + "/blobs/" + digest;
  if (!auth_token_.empty()) req.headers.emplace_back("Authorization", "Bearer " + auth_token_);
  // Stays at -1 until a 200 reply with a usable length has come. Until then any chunk exceeds it,
  // so no data reaches the archive without a member header.
  int64_t declared = -1;
  Status header_failure;
  req.on_headers = [&](const httpclient::Response& r) {
    // Other replies go on without starting a member; the status check after the request reports
    // them.
    if (r.status != 200) return true;
    std::string length = r.Header("content-length");
    char* end = nullptr;
    // A missing length counts as -1, and text after the number, as in "12ab", leaves `end` short
    // of the terminator. Both are refused, because a tar header states the size before the data
    // and it could not be filled in later. Zero is accepted.
    long long n = length.empty() ? -1 : std::strtoll(length.c_str(), &end, 10);
    if (n < 0 || (end && *end != '\0')) {
      header_failure = Status::Failf("failed to download blob: {} has no content length", digest);
      return false;
    }
    declared = n;
    header_failure = WriteHeader(tar, member, declared);
    return header_failure.Ok();
  };
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> sha(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr);
  int64_t received = 0;
  Status write_failure;
  auto result = server_.HttpClient->Do(req, [&](std::string_view chunk) {
    // With 10 bytes declared and 8 received, a chunk of 3 would make 11 and is refused before any
    // of it is written.
    if (received + static_cast<int64_t>(chunk.size()) > declared) {
      write_failure = Status::Failf("failed to download blob: {} is longer than it declared", digest);
      return false;
    }
    if (archive_write_data(tar, chunk.data(), chunk.size()) != static_cast<la_ssize_t>(chunk.size())) {
      write_failure = ArchiveFailure(tar, "write " + member);
      return false;
    }
    EVP_DigestUpdate(sha.get(), chunk.data(), chunk.size());
    received += static_cast<int64_t>(chunk.size());
    return true;
  });
  if (!result.response.Ok()) return result.response.Err();
  if (result.response->status != 200)
    return Status::Failf("failed to download blob: {}", httpclient::StatusText(result.response->status));
  if (!header_failure.Ok()) return header_failure;
  if (!write_failure.Ok()) return write_failure;
  // The member header already promised `declared` bytes, so a transfer that ends early is an error
  // even when the HTTP request itself succeeded.
  if (received != declared)
    return Status::Failf("failed to download blob: {} ended after {} of {} bytes", digest, received, declared);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(sha.get(), md, &len);
  // The digest is known only after the last byte, when the content is already in the archive. A
  // mismatch therefore has to fail the whole download.
  if ("sha256:" + Hex(md, len) != digest)
    return Status::Failf("failed to download blob: {} does not match its content", digest);
  return {};
}

Status RegistryFetcher::FetchAndSave() {
  ::unlink(archive_path_.c_str());
  // The old file was unlinked first, so O_CREAT makes a new one and the mode 0666, less the umask,
  // applies. Opening the placeholder that DownloadImage creates with mkstemps would have kept its
  // 0600.
  utils::Fd file(::open(archive_path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (file.fd < 0) return Status::Failf("open {}: {}", archive_path_, std::strerror(errno));
  // Declared after `file` and so destroyed before it: on an early return the writer is released
  // while its descriptor is still open.
  std::unique_ptr<struct archive, decltype(&archive_write_free)> tar(archive_write_new(), &archive_write_free);
  archive_write_set_format_pax_restricted(tar.get());
  // A last block of 1 byte means the end of the file is not padded out to a full output block.
  archive_write_set_bytes_in_last_block(tar.get(), 1);
  if (archive_write_open_fd(tar.get(), file.fd) != ARCHIVE_OK) return ArchiveFailure(tar.get(), "open archive");

  // The steps sit in a lambda so that their many early returns meet at one check, and the archive
  // is closed explicitly only after all of them succeeded.
  auto body = [&]() -> Status {
    httpclient::Request req;
    req.url = server_.Endpoint() + "/v2/" + image_name_ + "/manifests/" + version_;
    req.headers = {{"Accept", std::string(registry::kManifestMediaType)}};
    if (!auth_token_.empty()) req.headers.emplace_back("Authorization", "Bearer " + auth_token_);
    req.deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    auto r = server_.HttpClient->Do(req);
    if (!r.response.Ok()) return r.response.Err();
    if (r.response->status != 200)
      return Status::Failf("failed to get manifest: {}", httpclient::StatusText(r.response->status));
    auto m = utils::ParseJSONOrDiscarded(r.response->body);
    // A reply that is not JSON also fails the is_object test. A multi-platform index has no
    // "config" and ends here as well.
    if (!m.is_object() || !m.contains("config") || !m["config"].is_object() || !m["config"].contains("digest") ||
        !m["config"]["digest"].is_string())
      return Status::Fail("failed to get manifest: it names no image configuration");
    std::string config = m["config"]["digest"];
    std::vector<std::string> layers;
    // A manifest without a "layers" array is accepted as an image with no layers.
    if (m.contains("layers") && m["layers"].is_array()) {
      for (const auto& l : m["layers"]) {
        if (!l.is_object() || !l.contains("digest") || !l["digest"].is_string())
          return Status::Fail("failed to get manifest: a layer without a digest");
        layers.push_back(l["digest"]);
      }
    }
    // Member names come from the digests; only well-formed ones are taken.
    if (!IsSha256Digest(config)) return Status::Failf("failed to get manifest: unsupported digest {}", config);
    // All digests are checked before the first blob is requested, so a malformed last layer costs
    // no download.
    for (const auto& d : layers)
      if (!IsSha256Digest(d)) return Status::Failf("failed to get manifest: unsupported digest {}", d);

    std::string config_member = config.substr(7) + ".json";
    if (Status st = FetchBlob(tar.get(), config_member, config); !st.Ok()) return st;
    SavedManifest saved;
    for (const auto& d : layers) {
      // Dropping the 7 characters of "sha256:" leaves the hex digits as the directory name. A
      // digest listed twice is fetched twice and keeps both places in Layers.
      std::string member = d.substr(7) + "/layer.tar";
      if (Status st = FetchBlob(tar.get(), member, d); !st.Ok()) return st;
      saved.Layers.push_back(member);
    }
    saved.RepoTags = {fmt::format("{}/{}:{}", server_.Host(), image_name_, version_)};
    saved.Config = config_member;
    nlohmann::ordered_json entry;
    // An image without layers gets a JSON null here, not an empty array. The ordered type keeps
    // the keys in the order they are assigned.
    entry["Layers"] = saved.Layers.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(saved.Layers);
    entry["RepoTags"] = saved.RepoTags;
    entry["Config"] = saved.Config;
    if (Status st = WriteMember(tar.get(), "manifest.json", nlohmann::ordered_json::array({entry}).dump()); !st.Ok())
      return st;
    nlohmann::ordered_json repositories;
    repositories[server_.Host() + "/" + image_name_][version_] = config;
    return WriteMember(tar.get(), "repositories", repositories.dump());
  }();
  if (!body.Ok()) return body;
  // The end of the archive is part of it: a failed close is a failed
  // download, never a truncated archive sent as complete.
  if (archive_write_close(tar.get()) != ARCHIVE_OK) return ArchiveFailure(tar.get(), "close archive");
  // The descriptor is taken out of its wrapper so that it is closed once, here, where an error the
  // system reports at close can still fail the download.
  int fd = file.fd;
  file.fd = -1;
  if (::close(fd) != 0) return Status::Failf("close {}: {}", archive_path_, std::strerror(errno));
  return {};
}

}  // namespace server::service::image
