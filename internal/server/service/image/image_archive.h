// An image archive in Docker's image-save format (an uncompressed tar),
// read in place: its members are indexed by name with their offsets, so
// layers are hashed and pushed straight from the archive instead of being
// copied out first.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pkg/errcode/status.h"
#include "pkg/registry/push.h"
#include "pkg/utils/utils.h"

struct archive;  // libarchive's reader

namespace server::service::image {

// One entry of the archive's manifest.json.
struct ImageManifest {
  std::vector<std::string> Layers;
  std::vector<std::string> RepoTags;
  std::string Config;
};

class ImageArchiveIndex {
 public:
  // Reads every header of the archive. A compressed archive is refused, and
  // one of more than `max_entries` entries (0: no bound).
  static errcode::Expected<ImageArchiveIndex> Read(const std::string& path, uint64_t max_entries = 0);
  // The same for the archive that is being written to `path` while its
  // bytes pass through `source`, which is read to its end: each regular
  // file's SHA-256 digest is taken on the way, so no blob is read again for
  // it.
  static errcode::Expected<ImageArchiveIndex> Scan(const utils::ArchiveSource& source, const std::string& path,
                                                   uint64_t max_entries = 0);

  // The digest ("sha256:" and hex) of a blob that Find gave, when the scan
  // took it.
  std::optional<std::string> KnownDigest(const registry::BlobFile& blob) const;

  // The bytes of the regular file that `name` leads to, following links
  // inside the archive. A name that leaves the archive's top level, or
  // leads to no regular file, is "open %s: no such file inside the image
  // archive".
  errcode::Expected<registry::BlobFile> Find(const std::string& name) const;
  // The content of a small member, at most `limit` bytes.
  errcode::Expected<std::string> ReadMember(const std::string& name, size_t limit) const;

 private:
  struct Member {
    enum Kind { kFile, kLink, kOther } kind = kOther;
    uint64_t offset = 0;
    uint64_t size = 0;
    std::string target;  // a link's member, relative to the top level
  };
  static errcode::Expected<ImageArchiveIndex> Index(::archive* a, const std::string& path, uint64_t max_entries,
                                                    bool digest);

  std::string path_;
  std::map<std::string, Member> members_;    // by cleaned name
  std::map<uint64_t, std::string> digests_;  // of regular files, by their offset
};

// Bounds on what one image archive may ask of an upload: every entry of
// manifest.json and every tag of an entry is a push of every layer it
// lists.
struct ManifestLimits {
  size_t max_images = 64;   // entries of manifest.json
  size_t max_tags = 64;     // RepoTags of one entry
  size_t max_layers = 128;  // Layers of one entry
};

// Parses manifest.json: a list of entries whose keys match without regard
// to case.
errcode::Expected<std::vector<ImageManifest>> ParseImageManifest(const std::string& text,
                                                                 const ManifestLimits& limits = {});

}  // namespace server::service::image
