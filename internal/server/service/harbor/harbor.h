// The artifact operations of the image catalogue on Harbor's management
// API: copy, read with tags, delete, tag, list tags, find by tag, and the
// two compound steps the catalogue uses, MigrateImage (give an image a new
// place and tag) and DeleteImage (remove one tag, or the artifact when
// nothing else would remain). A Harbor value is built per use from the
// process-wide management client.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/errcode/status.h"
#include "pkg/registry/registry.h"
#include "pkg/storage/db/models/image.h"

namespace server::service::harbor {

using errcode::Expected;
using errcode::Status;

struct Tag {
  std::string name;
};

// An artifact as these operations read it.
struct Artifact {
  std::string digest;  // "sha256:" and 64 hex digits
  std::vector<Tag> tags;
};

// The outcome of one management call: its failure, if any, and the HTTP
// status Harbor answered with (0 when no answer came).
struct CallStatus {
  Status err;
  long http_status = 0;
  bool Ok() const { return err.Ok(); }
  // Harbor answered that the artifact, tag or project does not exist.
  bool Absent() const { return http_status == 404; }
};

template <class T>
struct CallResult : CallStatus {
  T value{};
};

// The artifact calls of Harbor's management API, as an interface so that
// the compound operations can be tested on their own.
class ArtifactAPI {
 public:
  virtual ~ArtifactAPI() = default;
  // POST .../artifacts?from=<from>
  virtual CallStatus CopyArtifact(const std::string& project, const std::string& repository,
                                  const std::string& from) = 0;
  // POST .../artifacts/{reference}/tags
  virtual CallStatus CreateTag(const std::string& project, const std::string& repository, const std::string& reference,
                               const std::string& tag) = 0;
  // DELETE .../artifacts/{reference}
  virtual CallStatus DeleteArtifact(const std::string& project, const std::string& repository,
                                    const std::string& reference) = 0;
  // DELETE .../artifacts/{reference}/tags/{tag}
  virtual CallStatus DeleteTag(const std::string& project, const std::string& repository, const std::string& reference,
                               const std::string& tag) = 0;
  // GET .../artifacts/{reference} with its tags
  virtual CallResult<Artifact> GetArtifact(const std::string& project, const std::string& repository,
                                           const std::string& reference) = 0;
  // GET .../artifacts, one page (from 1)
  virtual CallResult<std::vector<Artifact>> ListArtifacts(const std::string& project, const std::string& repository,
                                                          int page, int page_size) = 0;
  // GET .../artifacts/{reference}/tags, one page (from 1)
  virtual CallResult<std::vector<Tag>> ListTags(const std::string& project, const std::string& repository,
                                                const std::string& reference, int page, int page_size) = 0;
};

// The calls over the management client.
std::unique_ptr<ArtifactAPI> NewArtifactAPI(std::shared_ptr<const registry::ClientSet> client);

class Harbor {
 public:
  // Over the management client.
  explicit Harbor(std::shared_ptr<const registry::ClientSet> client) : api_(NewArtifactAPI(std::move(client))) {}
  explicit Harbor(std::unique_ptr<ArtifactAPI> api) : api_(std::move(api)) {}

  Status CopyArtifact(const std::string& project, const std::string& repository, const std::string& from);
  // The artifact with its tags; a missing one is a failure whose Absent()
  // is true.
  CallResult<Artifact> GetArtifactDetail(const std::string& project, const std::string& repository,
                                         const std::string& reference);
  Status DeleteArtifact(const std::string& project, const std::string& repository, const std::string& reference);
  Status CreateArtifactTag(const std::string& project, const std::string& repository, const std::string& reference,
                           const std::string& tag);
  // Every tag of the artifact, all pages.
  Expected<std::vector<Tag>> ListArtifactTags(const std::string& project, const std::string& repository,
                                              const std::string& reference);
  // A tag that is absent counts as deleted.
  Status DeleteArtifactTag(const std::string& project, const std::string& repository, const std::string& reference,
                           const std::string& tag);
  // The artifact that carries `tag`, asked for by the tag itself; nullopt
  // (and no failure) when none does.
  Expected<std::optional<Artifact>> GetArtifactByImageTag(const std::string& project, const std::string& repository,
                                                          const std::string& tag);

  // Gives the image's artifact (known by its ArtifactDigest) the place
  // project/repository:tag, copying it there when the project or repository
  // differs and it is absent there; a copy keeps only the wanted tag.
  // Nothing is removed at the old place. On success the record's
  // ProjectName, RepositoryName and TagName name the new place (the caller
  // stores it).
  Status MigrateImage(storage::db::models::Image& image, const std::string& project, const std::string& repository,
                      const std::string& tag);
  // Removes `tag` of the artifact `reference`, or the whole artifact when
  // that tag is its only one (or it has none). An absent artifact is no
  // failure. With an empty reference the artifact that `tag` names is
  // deleted.
  Status DeleteImage(const std::string& project, const std::string& repository, const std::string& reference,
                     const std::string& tag);

 private:
  std::unique_ptr<ArtifactAPI> api_;
};

}  // namespace server::service::harbor
