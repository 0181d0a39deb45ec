// The download archive: an image of the catalogue fetched from the registry
// (manifest and blobs over the v2 API) and written as a tar archive in
// Docker's image-save format, which `docker load` takes. Every blob is
// checked against its digest and declared length while it streams in.
#pragma once

#include <string>
#include <vector>

#include "pkg/errcode/status.h"
#include "pkg/registry/registry.h"
#include "pkg/storage/db/models/image.h"

struct archive;  // libarchive's writer

namespace server::service::image {

// One entry of the archive's manifest.json.
struct SavedManifest {
  std::vector<std::string> Layers;  // member names in manifest order
  std::vector<std::string> RepoTags;
  std::string Config;
};

class RegistryFetcher {
 public:
  // A fetcher of the image at project/name:version, which writes the
  // archive at `archive_path`. It asks for a pull token at once when the
  // registry wants one; without one the requests go without credentials.
  RegistryFetcher(const registry::RegistryServer& server, const storage::db::models::Image& image,
                  std::string archive_path);

  // Writes the archive: the configuration, the layers in manifest order,
  // "manifest.json" and "repositories". Every blob is checked against its
  // digest while it streams into the archive.
  errcode::Status FetchAndSave();

  const std::string& ArchivePath() const { return archive_path_; }

 private:
  errcode::Status FetchBlob(::archive* tar, const std::string& member, const std::string& digest);

  const registry::RegistryServer& server_;
  std::string image_name_;  // project/name
  std::string version_;
  std::string archive_path_;
  std::string auth_token_;  // secret
};

// The archive's file name as the client sees it: the image name's last path
// element, "-", the version and ".tar".
std::string DownloadFileName(const std::string& name, const std::string& version);

}  // namespace server::service::image
