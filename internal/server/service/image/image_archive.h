// An image archive in Docker's image-save format (an uncompressed tar),
// read in place: its members are indexed by name with their offsets, so
// layers are hashed and pushed straight from the archive instead of being
// copied out first.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "pkg/errcode/status.h"
#include "pkg/registry/push.h"

namespace server::service::image {

// One entry of the archive's manifest.json.
struct ImageManifest {
  std::vector<std::string> Layers;
  std::vector<std::string> RepoTags;
  std::string Config;
};

class ImageArchiveIndex {
 public:
  // Reads every header of the archive. A compressed archive is refused.
  static errcode::Expected<ImageArchiveIndex> Read(const std::string& path);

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
  std::string path_;
  std::map<std::string, Member> members_;  // by cleaned name
};

// Parses manifest.json: a list of entries whose keys match without regard
// to case.
errcode::Expected<std::vector<ImageManifest>> ParseImageManifest(const std::string& text);

}  // namespace server::service::image
