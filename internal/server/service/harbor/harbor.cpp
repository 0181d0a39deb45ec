/*
 * Runs artifact and tag operations against Harbor's HTTP API. DefaultArtifactAPI turns each call
 * into an escaped path and sends it through Do, which returns the outcome with the parsed body;
 * the Harbor methods then reduce that to a plain status or combine several calls. A 404 carries
 * both a failure and its HTTP status, so code that accepts an absent artifact or tag has to test
 * Absent() before it looks at the failure.
 */
#include "internal/server/service/harbor/harbor.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "pkg/httpclient/httpclient.h"
#include "pkg/utils/json_parse.h"

namespace server::service::harbor {

namespace {

using Json = nlohmann::json;

// Tags are read a page of this size at a time, until a page comes back
// short: an artifact with many tags loses none.
constexpr int kTagPageSize = 100;

// Entries without a string name are skipped, and a value that is no array, such as null, gives no
// tags. The contains test has to come before the lookup, because indexing a const JSON object with
// a missing key is undefined. For example [{"name":"v1"},{"id":2}] yields just v1.
std::vector<Tag> TagsFrom(const Json& list) {
  std::vector<Tag> out;
  if (!list.is_array()) return out;
  for (const auto& t : list)
    if (t.is_object() && t.contains("name") && t["name"].is_string()) out.push_back({t["name"].get<std::string>()});
  return out;
}

// Fields that are missing or of the wrong type stay empty instead of failing the call; without the
// string check, converting another type to the digest would throw.
Artifact ArtifactFrom(const Json& a) {
  Artifact out;
  if (!a.is_object()) return out;
  if (a.contains("digest") && a["digest"].is_string()) out.digest = a["digest"];
  if (a.contains("tags")) out.tags = TagsFrom(a["tags"]);
  return out;
}

// The calls over the management client. Harbor takes a "/" inside a
// repository name escaped twice.
class DefaultArtifactAPI : public ArtifactAPI {
 public:
  explicit DefaultArtifactAPI(std::shared_ptr<const registry::ClientSet> client) : client_(std::move(client)) {}

  CallStatus CopyArtifact(const std::string& project, const std::string& repository, const std::string& from) override {
    return Do("POST", Artifacts(project, repository) + "?from=" + httpclient::Escape(from)).first;
  }
  CallStatus CreateTag(const std::string& project, const std::string& repository, const std::string& reference,
                       const std::string& tag) override {
    // Building the body as JSON quotes the tag correctly whatever characters it holds: v1 becomes
    // {"name":"v1"}.
    return Do("POST", Artifacts(project, repository) + "/" + httpclient::Escape(reference) + "/tags",
              Json{{"name", tag}}.dump())
        .first;
  }
  CallStatus DeleteArtifact(const std::string& project, const std::string& repository,
                            const std::string& reference) override {
    return Do("DELETE", Artifacts(project, repository) + "/" + httpclient::Escape(reference)).first;
  }
  CallStatus DeleteTag(const std::string& project, const std::string& repository, const std::string& reference,
                       const std::string& tag) override {
    return Do("DELETE",
              Artifacts(project, repository) + "/" + httpclient::Escape(reference) + "/tags/" + httpclient::Escape(tag))
        .first;
  }
  CallResult<Artifact> GetArtifact(const std::string& project, const std::string& repository,
                                   const std::string& reference) override {
    // The tags must be asked for, as DeleteImage and GetArtifactByImageTag decide by them. The
    // extras switched off are ones ArtifactFrom does not read.
    auto [st, body] = Do("GET", Artifacts(project, repository) + "/" + httpclient::Escape(reference) +
                                    "?with_tag=true&with_label=false&with_scan_overview=false&with_signature=false"
                                    "&with_immutable_status=false");
    // The braces fill the CallStatus base and leave the value at its default, so a failed call
    // still returns an empty artifact beside its error.
    CallResult<Artifact> r{st};
    if (r.Ok()) r.value = ArtifactFrom(body);
    return r;
  }
  CallResult<std::vector<Artifact>> ListArtifacts(const std::string& project, const std::string& repository, int page,
                                                  int page_size) override {
    auto [st, body] = Do("GET", Artifacts(project, repository) + fmt::format("?page={}&page_size={}", page, page_size));
    CallResult<std::vector<Artifact>> r{st};
    if (r.Ok() && body.is_array())
      for (const auto& a : body) r.value.push_back(ArtifactFrom(a));
    return r;
  }
  CallResult<std::vector<Tag>> ListTags(const std::string& project, const std::string& repository,
                                        const std::string& reference, int page, int page_size) override {
    auto [st, body] = Do("GET", Artifacts(project, repository) + "/" + httpclient::Escape(reference) +
                                    fmt::format("/tags?page={}&page_size={}", page, page_size));
    CallResult<std::vector<Tag>> r{st};
    if (r.Ok()) r.value = TagsFrom(body);
    return r;
  }

 private:
  // The project is escaped once and the repository twice: team/app becomes team%2Fapp and then
  // team%252Fapp, so it stays a single path segment.
  static std::string Artifacts(const std::string& project, const std::string& repository) {
    return "/projects/" + httpclient::Escape(project) + "/repositories/" +
           httpclient::Escape(httpclient::Escape(repository)) + "/artifacts";
  }

  // Without a client, or when the call itself fails, the HTTP status stays 0 and Absent() is
  // false, so an unreachable Harbor is not mistaken for a missing artifact.
  std::pair<CallStatus, Json> Do(const char* method, const std::string& path, const std::string& body = "") const {
    if (!client_) return {CallStatus{Status::Fail("the Harbor client is not initialised")}, Json()};
    auto r = client_->Call(method, path, body);
    if (!r.Ok()) return {CallStatus{r.Err()}, Json()};
    // The HTTP status is recorded before success is tested, so that a refused call keeps it next
    // to its error.
    CallStatus st{Status(), r->status};
    if (!r->Success()) {
      st.err = registry::APIFailure(method, path, *r);
      return {st, Json()};
    }
    return {st, utils::ParseJSONOrDiscarded(r->body)};
  }

  std::shared_ptr<const registry::ClientSet> client_;
};

}  // namespace

// A null client is accepted here; each call made through the result then fails in Do.
std::unique_ptr<ArtifactAPI> NewArtifactAPI(std::shared_ptr<const registry::ClientSet> client) {
  return std::make_unique<DefaultArtifactAPI>(std::move(client));
}

Status Harbor::CopyArtifact(const std::string& project, const std::string& repository, const std::string& from) {
  return api_->CopyArtifact(project, repository, from).err;
}

// Passes on the whole result rather than just the error, since MigrateImage and DeleteImage need
// Absent().
CallResult<Artifact> Harbor::GetArtifactDetail(const std::string& project, const std::string& repository,
                                               const std::string& reference) {
  return api_->GetArtifact(project, repository, reference);
}

Status Harbor::DeleteArtifact(const std::string& project, const std::string& repository, const std::string& reference) {
  return api_->DeleteArtifact(project, repository, reference).err;
}

Status Harbor::CreateArtifactTag(const std::string& project, const std::string& repository,
                                 const std::string& reference, const std::string& tag) {
  return api_->CreateTag(project, repository, reference, tag).err;
}

// 250 tags arrive as pages of 100, 100 and 50; exactly 200 take a third, empty page to end the
// loop. A failure on one page fails the whole listing, so callers don't act on part of the tags.
Expected<std::vector<Tag>> Harbor::ListArtifactTags(const std::string& project, const std::string& repository,
                                                    const std::string& reference) {
  std::vector<Tag> all;
  for (int page = 1;; ++page) {
    auto r = api_->ListTags(project, repository, reference, page, kTagPageSize);
    if (!r.Ok()) return r.err;
    size_t got = r.value.size();
    all.insert(all.end(), r.value.begin(), r.value.end());
    if (got < static_cast<size_t>(kTagPageSize)) return all;
  }
}

Status Harbor::DeleteArtifactTag(const std::string& project, const std::string& repository,
                                 const std::string& reference, const std::string& tag) {
  auto r = api_->DeleteTag(project, repository, reference, tag);
  if (r.Absent()) return {};
  return r.err;
}

Expected<std::optional<Artifact>> Harbor::GetArtifactByImageTag(const std::string& project,
                                                                const std::string& repository, const std::string& tag) {
  // Asked for by the tag itself: a list would come in pages, and an
  // artifact past the first page would go unseen.
  auto r = api_->GetArtifact(project, repository, tag);
  if (r.Absent()) return std::optional<Artifact>();
  if (!r.Ok()) return r.err;
  // The reference in the path may also be a digest, so finding an artifact does not prove that it
  // carries this tag.
  bool tagged = std::any_of(r.value.tags.begin(), r.value.tags.end(), [&](const Tag& t) { return t.name == tag; });
  if (!tagged) return std::optional<Artifact>();
  return std::optional<Artifact>(std::move(r.value));
}

// The image record is changed only after the last call succeeds, so a failure leaves it naming the
// old place. Retagging lib/app:v1 as lib/app:v2 copies nothing and adds v2, and v1 remains. Moving
// it to team/app:v2, where it is absent, copies the artifact, drops the tags that came along and
// then adds v2.
Status Harbor::MigrateImage(storage::db::models::Image& image, const std::string& project,
                            const std::string& repository, const std::string& tag) {
  // Set only when this call made the copy. An artifact that was already at the destination keeps
  // its other tags, which may belong to other images.
  bool copied = false;
  if (project != image.ProjectName || repository != image.RepositoryName) {
    auto there = GetArtifactDetail(project, repository, image.ArtifactDigest);
    if (there.Absent()) {
      // The source is named by digest, so a tag that has moved meanwhile cannot change what is
      // copied.
      std::string from = image.ProjectName + "/" + image.RepositoryName + "@" + image.ArtifactDigest;
      if (Status st = CopyArtifact(project, repository, from); !st.Ok()) return st;
      copied = true;
    } else if (!there.Ok()) {
      return there.err;
    }
  }
  auto tags = ListArtifactTags(project, repository, image.ArtifactDigest);
  if (!tags.Ok()) return tags.Err();
  bool has_tag = false;
  for (const auto& t : *tags) {
    if (t.name == tag) {
      has_tag = true;
    } else if (copied) {
      // A copy brings every tag of the source along; it keeps only ours.
      (void)DeleteArtifactTag(project, repository, image.ArtifactDigest, t.name);
    }
  }
  // When place and tag all equal the record's, no tag is created, even if the listing lacks it.
  if (!has_tag && (project != image.ProjectName || repository != image.RepositoryName || tag != image.TagName)) {
    if (Status st = CreateArtifactTag(project, repository, image.ArtifactDigest, tag); !st.Ok()) return st;
  }
  image.ProjectName = project;
  image.RepositoryName = repository;
  image.TagName = tag;
  return {};
}

// Deleting an artifact takes all its tags with it, so the tags are read first. With v1 and v2
// present, deleting v1 removes just that tag; with v1 alone, or no tags, the artifact goes. If the
// only tag is v2, a request for v1 goes to the tag deletion and the artifact stays.
Status Harbor::DeleteImage(const std::string& project, const std::string& repository, const std::string& reference,
                           const std::string& tag) {
  if (reference.empty()) return DeleteArtifact(project, repository, tag);
  auto a = GetArtifactDetail(project, repository, reference);
  if (a.Absent()) return {};
  if (!a.Ok()) return a.err;
  const auto& tags = a.value.tags;
  bool only_this = tags.size() == 1 && tags[0].name == tag;
  if (!tags.empty() && !only_this) return DeleteArtifactTag(project, repository, reference, tag);
  return DeleteArtifact(project, repository, reference);
}

}  // namespace server::service::harbor
