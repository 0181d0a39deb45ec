// The push side of the registry v2 API as image uploads use it: files go up
// as blobs (skipped when the registry has them already), in chunks of the
// size the caller gives (each a PATCH, the last one the closing PUT with the
// digest), and a schema-2 manifest then names them under a tag. One Pusher
// serves one upload: it keeps the upload's bearer token once a challenge
// has asked for one, and each file's digest once it has been computed.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/errcode/status.h"
#include "pkg/httpclient/httpclient.h"
#include "pkg/registry/registry.h"
#include "pkg/registry/url.h"

namespace registry {

inline constexpr size_t kChunkSize = 2 * 1024 * 1024;

// The bytes of one blob: a whole file, or `size` bytes of it from `offset`
// (a member of an uncompressed archive, pushed without being copied out).
struct BlobFile {
  std::string path;
  uint64_t offset = 0;
  std::optional<uint64_t> size;  // nullopt: to the end of the file

  BlobFile() = default;
  BlobFile(std::string p) : path(std::move(p)) {}  // NOLINT: a whole file
  BlobFile(const char* p) : path(p) {}             // NOLINT
  BlobFile(std::string p, uint64_t off, uint64_t n) : path(std::move(p)), offset(off), size(n) {}
  // The name logs use: the path, with the byte range when it is part of one.
  std::string Name() const;
};
inline constexpr std::string_view kManifestMediaType = "application/vnd.docker.distribution.manifest.v2+json";
inline constexpr std::string_view kConfigMediaType = "application/vnd.docker.container.image.v1+json";
inline constexpr std::string_view kLayerMediaType = "application/vnd.docker.image.rootfs.diff.tar";

class Pusher {
 public:
  // Pushes to the registry of `server` with its client and account, in
  // chunks of `chunk_size` bytes (each one PATCH, the last one the closing
  // PUT), streamed from the file.
  explicit Pusher(const RegistryServer& server, size_t chunk_size = kChunkSize);
  Pusher(URL endpoint, std::shared_ptr<const httpclient::Client> client, std::string username, std::string password,
         size_t chunk_size = kChunkSize);

  // Pushes the file as a blob of `repository` unless the registry has it.
  // `name` is the file's name as the image's manifest.json gives it.
  errcode::Status PushLayer(const BlobFile& file, const std::string& name, const std::string& repository);
  errcode::Status PushConfig(const BlobFile& file, const std::string& name, const std::string& repository);
  // Whether the registry has the file's blob in `repository`.
  errcode::Expected<bool> CheckLayerExist(const BlobFile& file, const std::string& repository);
  // Opens a blob upload; returns its location as the registry gave it.
  errcode::Expected<std::string> StartPushing(const std::string& repository);
  // Sends the file to the upload at `location` and closes the upload.
  errcode::Status ChunkUpload(const BlobFile& file, const std::string& location);
  // Stores the manifest of the config blob and the layer blobs in order
  // under `tag`.
  errcode::Status PushManifest(const std::vector<BlobFile>& layers, const BlobFile& config,
                               const std::string& repository, const std::string& tag);

  // The bearer token of this upload, once one was issued.
  const std::string& AuthToken() const { return auth_token_; }

  struct FileDigest {
    std::string digest;  // "sha256:" and 64 hex digits
    int64_t size = 0;
  };
  // The blob's digest and size, computed once per blob.
  errcode::Expected<FileDigest> DigestOf(const BlobFile& file);

 private:
  errcode::Status PushBlob(const BlobFile& file, const std::string& name, const std::string& repository,
                           bool is_config);
  // The request with the upload's credentials.
  httpclient::Request NewRequest(std::string method, std::string url) const;
  // Asks for a push token with the challenge of a refused request.
  errcode::Status RenewToken(const std::string& challenge);

  URL endpoint_;
  std::shared_ptr<const httpclient::Client> client_;
  std::string username_;
  std::string password_;    // secret
  std::string auth_token_;  // secret
  size_t chunk_size_;
  std::map<std::string, FileDigest> digests_;  // by BlobFile::Name()
};

}  // namespace registry
