// The stand-in's tables across restarts: what one process saved, the next
// one serves. No registry stands behind these stand-ins; the calls here
// read and change the tables alone.
#include "platform/harbor/standin.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "pkg/utils/base64.h"
#include "pkg/web/testing.h"
#include "tests/support/temp_dir.h"

namespace platform::harbor {
namespace {

using Json = nlohmann::json;

// Ids are unique across repositories: busybox holds 1 and 3, nginx holds 2, and next_id is one
// past the highest. Within busybox the older push comes first, the reverse of the order the
// listing is expected to give.
constexpr char kState[] = R"({
  "next_id": 4,
  "projects": ["library", "security"],
  "repositories": {
    "library/busybox": [
      {"id": 1, "digest": "sha256:aaaa", "tags": ["1"], "media_type": "application/vnd.docker.distribution.manifest.v2+json",
       "size": 527, "push_time": 1700000000},
      {"id": 3, "digest": "sha256:cccc", "tags": ["2", "latest"],
       "media_type": "application/vnd.docker.distribution.manifest.v2+json", "size": 528, "push_time": 1700000100}
    ],
    "security/nginx": [
      {"id": 2, "digest": "sha256:bbbb", "tags": ["1.25"],
       "media_type": "application/vnd.docker.distribution.manifest.v2+json", "size": 900, "push_time": 1700000050}
    ]
  }
})";

class StandinRestartTest : public ::testing::Test {
 protected:
  // A failed New is recorded without ending the test and gives null, so callers assert the pointer
  // before using it.
  std::unique_ptr<Standin> Start() {
    Options o;
    o.registry = "http://127.0.0.1:9";  // never reached by these calls
    o.username = "admin";
    o.password = "secret";
    o.state_file = dir_ / "state.json";
    auto s = Standin::New(o);
    EXPECT_TRUE(s.Ok()) << s.Message();
    return s.Ok() ? std::move(*s) : nullptr;
  }

  // Sends no body and no content type; a call that needs them builds its own request.
  web::TestReply Call(Standin& s, const std::string& method, const std::string& target) {
    web::TestRequest req;
    req.method = method;
    req.target = target;
    // Must match the username and password set in Start.
    req.headers.emplace_back("Authorization", "Basic " + utils::Base64Encode("admin:secret"));
    return web::ServeForTest(*s.Engine(), req);
  }

  // "<id> <digest> <tags...>" of each artifact listed, newest first.
  std::vector<std::string> Artifacts(Standin& s, const std::string& project, const std::string& repo) {
    auto r = Call(s, "GET", "/api/v2.0/projects/" + project + "/repositories/" + repo + "/artifacts");
    EXPECT_EQ(r.status, 200) << r.body;
    std::vector<std::string> out;
    for (const auto& a : Json::parse(r.body)) {
      std::string line = std::to_string(a["id"].get<int64_t>()) + " " + a["digest"].get<std::string>();
      // An artifact whose tags are not an array, such as null, yields just its id and digest, as
      // in "3 sha256:cccc".
      if (a["tags"].is_array())
        for (const auto& t : a["tags"]) line += " " + t["name"].get<std::string>();
      out.push_back(line);
    }
    return out;
  }

  testsupport::TempDir dir_;
};

TEST_F(StandinRestartTest, ServesTheArtifactsOfItsStateFile) {
  dir_.Write("state.json", kState);
  auto s = Start();
  ASSERT_TRUE(s);
  EXPECT_EQ(Artifacts(*s, "library", "busybox"),
            (std::vector<std::string>{"3 sha256:cccc 2 latest", "1 sha256:aaaa 1"}));
  EXPECT_EQ(Artifacts(*s, "security", "nginx"), (std::vector<std::string>{"2 sha256:bbbb 1.25"}));
  // Looks the artifact up by tag: "latest" belongs to id 3, so the size must be 528, not the 527
  // of id 1.
  auto one = Call(*s, "GET", "/api/v2.0/projects/library/repositories/busybox/artifacts/latest");
  EXPECT_EQ(one.status, 200);
  EXPECT_EQ(Json::parse(one.body)["size"], 528);
}

TEST_F(StandinRestartTest, ChangesSurviveTheNextStart) {
  dir_.Write("state.json", kState);
  {
    auto s = Start();
    ASSERT_TRUE(s);
    EXPECT_EQ(
        Call(*s, "DELETE", "/api/v2.0/projects/library/repositories/busybox/artifacts/sha256:cccc/tags/latest").status,
        200);
  }
  auto again = Start();
  ASSERT_TRUE(again);
  // Only the tag "latest" is gone; its artifact stays, still tagged "2".
  EXPECT_EQ(Artifacts(*again, "library", "busybox"), (std::vector<std::string>{"3 sha256:cccc 2", "1 sha256:aaaa 1"}));
  EXPECT_EQ(Artifacts(*again, "security", "nginx"), (std::vector<std::string>{"2 sha256:bbbb 1.25"}));
  // The projects came back too: a second "security" is refused.
  web::TestRequest req;
  req.method = "POST";
  req.target = "/api/v2.0/projects";
  req.body = R"({"project_name":"security"})";
  req.headers.emplace_back("Authorization", "Basic " + utils::Base64Encode("admin:secret"));
  req.headers.emplace_back("Content-Type", "application/json");
  EXPECT_EQ(web::ServeForTest(*again->Engine(), req).status, 409);
}

}  // namespace
}  // namespace platform::harbor
