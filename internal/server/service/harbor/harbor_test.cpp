// The compound artifact operations against a table of artifacts that
// behaves as Harbor does (a copy brings its tags along, lists come in
// pages), with the calls they make in order.
#include "internal/server/service/harbor/harbor.h"

#include <gtest/gtest.h>

#include <map>

namespace server::service::harbor {
namespace {

// Each override except ListArtifacts adds a line to `calls` before it looks for the artifact, so a
// refused request shows up in the log as well. The tests compare the whole log, which makes one
// extra, missing or reordered request a failure.
class FakeArtifacts : public ArtifactAPI {
 public:
  std::map<std::string, std::vector<Artifact>> places;  // "project/repository"
  std::vector<std::string> calls;

  // `ref` may be a digest or a tag name, and the first artifact that matches wins. The pointer
  // goes into the vector held in `places`, so it is good until that vector next grows or shrinks.
  // Asking for an unknown place creates an empty entry for it.
  Artifact* Find(const std::string& place, const std::string& ref) {
    for (auto& a : places[place]) {
      if (a.digest == ref) return &a;
      for (const auto& t : a.tags)
        if (t.name == ref) return &a;
    }
    return nullptr;
  }
  // The 404 travels both as a failed status and as a number, which lets the code under test tell
  // "not there" from other failures.
  static CallStatus Missing() { return CallStatus{Status::Fail("404 Not Found"), 404}; }

  CallStatus CopyArtifact(const std::string& p, const std::string& r, const std::string& from) override {
    calls.push_back("copy " + p + "/" + r + " from " + from);
    // `from` has the form project/repository@reference: "security/app@sha256:aaaa" splits into the
    // place "security/app" and the reference "sha256:aaaa".
    auto at = from.find('@');
    Artifact* src = Find(from.substr(0, at), from.substr(at + 1));
    if (!src) return Missing();
    // The whole artifact is copied, tags included. That is why the migration test expects foreign
    // tags to be removed at the target afterwards.
    places[p + "/" + r].push_back(*src);
    return {};
  }
  CallStatus CreateTag(const std::string& p, const std::string& r, const std::string& ref,
                       const std::string& tag) override {
    calls.push_back("tag " + p + "/" + r + " " + tag);
    Artifact* a = Find(p + "/" + r, ref);
    if (!a) return Missing();
    a->tags.push_back({tag});
    return {};
  }
  CallStatus DeleteArtifact(const std::string& p, const std::string& r, const std::string& ref) override {
    calls.push_back("delete " + p + "/" + r + "@" + ref);
    Artifact* a = Find(p + "/" + r, ref);
    if (!a) return Missing();
    // The digest is copied out first because `a` points into the vector that erase_if rearranges.
    // Deletion goes by digest even when `ref` was a tag, so the artifact's other tags go with it.
    std::string digest = a->digest;
    std::erase_if(places[p + "/" + r], [&](const Artifact& x) { return x.digest == digest; });
    return {};
  }
  CallStatus DeleteTag(const std::string& p, const std::string& r, const std::string& ref,
                       const std::string& tag) override {
    calls.push_back("untag " + p + "/" + r + " " + tag);
    Artifact* a = Find(p + "/" + r, ref);
    // Removing a tag the artifact does not carry answers 404, just like a missing artifact. The
    // "another tag only" case depends on this to show that DeleteImage takes that 404 as success.
    if (!a || std::erase_if(a->tags, [&](const Tag& t) { return t.name == tag; }) == 0) return Missing();
    return {};
  }
  CallResult<Artifact> GetArtifact(const std::string& p, const std::string& r, const std::string& ref) override {
    calls.push_back("get " + p + "/" + r + "@" + ref);
    Artifact* a = Find(p + "/" + r, ref);
    if (!a) return {Missing()};
    CallResult<Artifact> out;
    out.value = *a;
    return out;
  }
  // Returns an empty list and logs nothing, so a lookup that relied on listing artifacts would
  // find none here.
  CallResult<std::vector<Artifact>> ListArtifacts(const std::string&, const std::string&, int, int) override {
    return {};
  }
  CallResult<std::vector<Tag>> ListTags(const std::string& p, const std::string& r, const std::string& ref, int page,
                                        int size) override {
    calls.push_back("tags " + p + "/" + r + " page " + std::to_string(page));
    Artifact* a = Find(p + "/" + r, ref);
    if (!a) return {Missing()};
    CallResult<std::vector<Tag>> out;
    // Pages count from 1. With 250 tags and a size of 100, page 3 starts at index 200 and gives 50
    // tags, and page 4 starts at 300 and gives none.
    for (size_t i = static_cast<size_t>((page - 1) * size);
         i < a->tags.size() && out.value.size() < static_cast<size_t>(size); ++i)
      out.value.push_back(a->tags[i]);
    return out;
  }
};

// The expected call lists spell this value out, so a change here has to be made in them too.
constexpr const char* kDigest = "sha256:aaaa";

// Keeps the order of the tags, so the expectations also fix the order in which tags were added.
std::vector<std::string> Names(const Artifact& a) {
  std::vector<std::string> out;
  for (const auto& t : a.tags) out.push_back(t.name);
  return out;
}

// Every case deletes tag "1" and expects success; what differs is whether the tag or the whole
// artifact goes. With a digest given, the artifact is read first: tags {"1", "2"} lead to an untag
// that leaves {"2"}, while {"1"} or no tags lead to deleting the artifact. Without a digest there
// is no read, and the artifact goes even though tag "2" was on it.
TEST(Harbor, DeleteImage) {
  struct Case {
    const char* name;
    std::vector<std::string> tags;  // of the artifact in library/app; none: absent
    bool exists;
    std::string reference;
    std::vector<std::string> calls;
    std::vector<std::string> left;  // tags left; "gone" when the artifact went
  } cases[] = {
      {"two tags: only the named one goes",
       {"1", "2"},
       true,
       kDigest,
       {"get library/app@sha256:aaaa", "untag library/app 1"},
       {"2"}},
      {"the only tag: the artifact goes",
       {"1"},
       true,
       kDigest,
       {"get library/app@sha256:aaaa", "delete library/app@sha256:aaaa"},
       {"gone"}},
      {"no tags: the artifact goes",
       {},
       true,
       kDigest,
       {"get library/app@sha256:aaaa", "delete library/app@sha256:aaaa"},
       {"gone"}},
      {"another tag only: the absent tag is deleted, which succeeds",
       {"9"},
       true,
       kDigest,
       {"get library/app@sha256:aaaa", "untag library/app 1"},
       {"9"}},
      {"absent artifact", {}, false, kDigest, {"get library/app@sha256:aaaa"}, {}},
      {"no reference: by the tag", {"1", "2"}, true, "", {"delete library/app@1"}, {"gone"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto api = std::make_unique<FakeArtifacts>();
    // Harbor takes over the unique_ptr below, so this plain pointer is the way left to inspect the
    // fake. It stays valid while `h` lives, which is until the end of the iteration.
    auto* fake = api.get();
    if (c.exists) {
      Artifact a{kDigest, {}};
      for (const auto& t : c.tags) a.tags.push_back({t});
      fake->places["library/app"].push_back(a);
    }
    Harbor h(std::move(api));
    EXPECT_TRUE(h.DeleteImage("library", "app", c.reference, "1").Ok());
    EXPECT_EQ(fake->calls, c.calls);
    // With no artifact set up there is nothing left to inspect; success and the single "get" are
    // the whole expectation.
    if (!c.exists) continue;
    if (c.left == std::vector<std::string>{"gone"}) {
      EXPECT_TRUE(fake->places["library/app"].empty());
    } else {
      ASSERT_EQ(fake->places["library/app"].size(), 1u);
      EXPECT_EQ(Names(fake->places["library/app"][0]), c.left);
    }
  }
}

// The source is security/app with the tags "1" and "old", and the image row names tag "1". A move
// to library/app as "2" copies both tags, removes both and adds "2"; asked for "old" instead, it
// keeps the copied "old" and adds nothing. An artifact that was already at the target keeps its
// own tag "x".
TEST(Harbor, MigrateImage) {
  struct Case {
    const char* name;
    std::string project, repository, tag;
    bool already_there;  // the artifact exists at the target with tag "x"
    std::vector<std::string> calls;
    std::vector<std::string> target_tags;
  } cases[] = {
      {"same place, new tag: the tag is added, nothing deleted",
       "security",
       "app",
       "2",
       false,
       {"tags security/app page 1", "tag security/app 2"},
       {"1", "old", "2"}},
      {"another project: copied, foreign tags dropped, ours added",
       "library",
       "app",
       "2",
       false,
       {"get library/app@sha256:aaaa", "copy library/app from security/app@sha256:aaaa", "tags library/app page 1",
        "untag library/app 1", "untag library/app old", "tag library/app 2"},
       {"2"}},
      {"a copy that has our tag keeps just it",
       "library",
       "app",
       "old",
       false,
       {"get library/app@sha256:aaaa", "copy library/app from security/app@sha256:aaaa", "tags library/app page 1",
        "untag library/app 1"},
       {"old"}},
      {"already there: only the tag",
       "library",
       "app",
       "2",
       true,
       {"get library/app@sha256:aaaa", "tags library/app page 1", "tag library/app 2"},
       {"x", "2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto api = std::make_unique<FakeArtifacts>();
    auto* fake = api.get();
    fake->places["security/app"].push_back({kDigest, {{"1"}, {"old"}}});
    if (c.already_there) fake->places["library/app"].push_back({kDigest, {{"x"}}});
    storage::db::models::Image img;
    img.ProjectName = "security";
    img.RepositoryName = "app";
    img.TagName = "1";
    img.ArtifactDigest = kDigest;
    Harbor h(std::move(api));
    ASSERT_TRUE(h.MigrateImage(img, c.project, c.repository, c.tag).Ok());
    EXPECT_EQ(fake->calls, c.calls);
    std::string place = c.project + "/" + c.repository;
    ASSERT_EQ(fake->places[place].size(), 1u);
    EXPECT_EQ(Names(fake->places[place][0]), c.target_tags);
    // MigrateImage rewrites the row it is given. Image::Move builds the new registry reference
    // from these fields, so they must name the target on return.
    EXPECT_EQ(img.ProjectName, c.project);
    EXPECT_EQ(img.TagName, c.tag);
    // Migration leaves the source artifact and its tags alone; removing the old tag is the
    // caller's step. When source and target are the same place, the new tag is there too, so the
    // check does not apply.
    if (place != "security/app")
      EXPECT_EQ(Names(fake->places["security/app"][0]), (std::vector<std::string>{"1", "old"}));
  }
}

TEST(Harbor, LookupsByTagAndEveryTagPage) {
  auto api = std::make_unique<FakeArtifacts>();
  auto* fake = api.get();
  Artifact many{kDigest, {}};
  // With 250 tags, reading just the first page of 100 would fall short; the count and the last
  // name "t249" show that the final, partly filled page was read as well.
  for (int i = 0; i < 250; ++i) many.tags.push_back({"t" + std::to_string(i)});
  fake->places["library/app"].push_back(many);
  for (int i = 0; i < 30; ++i)
    fake->places["library/app"].push_back({"sha256:" + std::to_string(i), {{"v" + std::to_string(i)}}});
  Harbor h(std::move(api));

  auto tags = h.ListArtifactTags("library", "app", kDigest);
  ASSERT_TRUE(tags.Ok());
  EXPECT_EQ(tags->size(), 250u);
  EXPECT_EQ(tags->back().name, "t249");

  // "v29" belongs to the last artifact added. As the fake's artifact list is empty, it can be
  // found just by asking for the tag itself.
  auto found = h.GetArtifactByImageTag("library", "app", "v29");
  ASSERT_TRUE(found.Ok());
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->digest, "sha256:29");
  // An unknown tag is a successful lookup with an empty optional, so callers have to check both
  // the status and the value.
  auto none = h.GetArtifactByImageTag("library", "app", "nope");
  ASSERT_TRUE(none.Ok());
  EXPECT_FALSE(none->has_value());
  EXPECT_TRUE(h.DeleteArtifactTag("library", "app", kDigest, "absent").Ok());
}

}  // namespace
}  // namespace server::service::harbor
