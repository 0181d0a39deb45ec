// The push side of the registry v2 API as image uploads use it: files go up
// as blobs (skipped when the registry has them already), in chunks of
// 2 MiB, and a schema-2 manifest then names them under a tag. One Pusher
// serves one upload: it keeps the upload's bearer token once a challenge
// has asked for one, and each file's digest once it has been computed.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pkg/errcode/status.h"
#include "pkg/httpclient/httpclient.h"
#include "pkg/registry/registry.h"
#include "pkg/registry/url.h"

namespace registry {

inline constexpr size_t kChunkSize = 2 * 1024 * 1024;
inline constexpr std::string_view kManifestMediaType = "application/vnd.docker.distribution.manifest.v2+json";
inline constexpr std::string_view kConfigMediaType = "application/vnd.docker.container.image.v1+json";
inline constexpr std::string_view kLayerMediaType = "application/vnd.docker.image.rootfs.diff.tar";

class Pusher {
 public:
  // Pushes to the registry of `server` with its client and account.
  explicit Pusher(const RegistryServer& server);
  Pusher(URL endpoint, std::shared_ptr<const httpclient::Client> client, std::string username, std::string password);

  // Pushes the file as a blob of `repository` unless the registry has it.
  // `name` is the file's name as the image's manifest.json gives it.
  errcode::Status PushLayer(const std::string& file, const std::string& name, const std::string& repository);
  errcode::Status PushConfig(const std::string& file, const std::string& name, const std::string& repository);
  // Whether the registry has the file's blob in `repository`.
  errcode::Expected<bool> CheckLayerExist(const std::string& file, const std::string& repository);
  // Opens a blob upload; returns its location as the registry gave it.
  errcode::Expected<std::string> StartPushing(const std::string& repository);
  // Sends the file to the upload at `location` and closes the upload.
  errcode::Status ChunkUpload(const std::string& file, const std::string& location);
  // Stores the manifest of the config file (`config_name` below `dest`) and
  // the layer files in order under `tag`.
  errcode::Status PushManifest(const std::string& dest, const std::vector<std::string>& layers,
                               const std::string& config_name, const std::string& repository, const std::string& tag);

  // The bearer token of this upload, once one was issued.
  const std::string& AuthToken() const { return auth_token_; }

  struct FileDigest {
    std::string digest;  // "sha256:" and 64 hex digits
    int64_t size = 0;
  };
  // The file's digest and size, computed once per path.
  errcode::Expected<FileDigest> DigestOf(const std::string& file);

 private:
  errcode::Status PushBlob(const std::string& file, const std::string& name, const std::string& repository,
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
  std::map<std::string, FileDigest> digests_;
};

}  // namespace registry
