// Blob and manifest pushes against real docker-registry processes behind
// the Harbor stand-in: one that asks for tokens and answers with relative
// upload locations, one that asks for nothing and answers with absolute
// ones. The stand-in's call log shows each request in order.
#include <gtest/gtest.h>

#include <random>

#include <nlohmann/json.hpp>

#include "pkg/registry/push.h"
#include "pkg/registry/registry.h"
#include "pkg/utils/base64.h"
#include "pkg/utils/utils.h"
#include "tests/support/services.h"
#include "tests/support/temp_dir.h"

namespace registry {
namespace {

using testsupport::TempDir;

std::string Random(size_t n, uint32_t seed) {
  std::string s(n, ' ');
  std::mt19937 rng(seed);
  for (char& ch : s) ch = static_cast<char>(rng());
  return s;
}

class RegistryPushTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto env = testsupport::ServiceEnv("harbor");
    ASSERT_TRUE(env) << "the harbor test service is not running";
    env_ = *env;
    repo_ = "library/push" + std::to_string(std::random_device{}() % 100000000);
  }

  RegistryServer Server(const std::string& url, const std::string& auth = "") {
    config::RegistrySection s;
    s.ServerURL = url;
    s.ServerCACertPath = env_["HARBOR_CA"];
    s.ServerAuth = auth.empty() ? env_["HARBOR_AUTH"] : auth;
    auto r = NewRegistryServer(s);
    EXPECT_TRUE(r.Ok()) << r.Message();
    return r.ValueOr(RegistryServer{});
  }

  // This test's registry requests as "METHOD path status [range]", query
  // left out.
  std::vector<std::string> Calls(const std::string& url) {
    httpclient::Options o;
    o.tls.ca_file = env_["HARBOR_CA"];
    auto r = httpclient::Client(o).Do({.url = url + "/_standin/calls"});
    std::vector<std::string> out;
    if (!r.response.Ok()) return out;
    for (const auto& c : nlohmann::json::parse(r.response->body)) {
      std::string target = c["target"];
      if (target.find("/v2/" + repo_ + "/") != 0) continue;
      std::string path = target.substr(0, target.find('?'));
      // Upload ids differ from run to run.
      if (auto at = path.find("/blobs/uploads/"); at != std::string::npos && path.size() > at + 15)
        path = path.substr(0, at + 15) + "<id>";
      std::string line = c["method"].get<std::string>() + " " + path.substr(4 + repo_.size()) + " " +
                         std::to_string(c["status"].get<int>());
      if (c.contains("content_range")) line += " " + c["content_range"].get<std::string>();
      out.push_back(line);
    }
    return out;
  }

  std::map<std::string, std::string> env_;
  std::string repo_;
  TempDir dir_;
};

TEST_F(RegistryPushTest, TokensChunksExistingAndEmptyBlobs) {
  auto server = Server(env_["HARBOR_URL"]);
  Pusher p(server);
  std::string layer = dir_.Write("layer.tar", Random(5 * 1024 * 1024, 1));
  std::string empty = dir_.Write("empty.tar", "");
  std::string config = dir_.Write("config.json", R"({"architecture":"amd64","os":"linux","rootfs":{"type":"layers"}})");
  std::string layer_digest = "sha256:" + *utils::Sha256Hash(layer);
  std::string empty_digest = "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

  ASSERT_TRUE(p.PushLayer(layer, "layer.tar", repo_).Ok());
  EXPECT_FALSE(p.AuthToken().empty());
  ASSERT_TRUE(p.PushLayer(layer, "layer.tar", repo_).Ok());  // the registry has it now
  ASSERT_TRUE(p.PushLayer(empty, "empty.tar", repo_).Ok());
  ASSERT_TRUE(p.PushConfig(config, "config.json", repo_).Ok());
  ASSERT_TRUE(p.PushManifest({layer, empty}, config, repo_, "1").Ok());

  std::string config_digest = "sha256:" + *utils::Sha256Hash(config);
  EXPECT_EQ(Calls(env_["HARBOR_URL"]),
            (std::vector<std::string>{
                // A refusal, the token, the same question again.
                "HEAD /blobs/" + layer_digest + " 401",
                "HEAD /blobs/" + layer_digest + " 404",
                "POST /blobs/uploads/ 202",
                "PATCH /blobs/uploads/<id> 202 0-2097151",
                "PATCH /blobs/uploads/<id> 202 2097152-4194303",
                "PUT /blobs/uploads/<id> 201 4194304-5242879",
                // Known blobs are neither opened nor sent.
                "HEAD /blobs/" + layer_digest + " 200",
                // An empty blob still is one.
                "HEAD /blobs/" + empty_digest + " 404",
                "POST /blobs/uploads/ 202",
                "PUT /blobs/uploads/<id> 201 0-0",
                "HEAD /blobs/" + config_digest + " 404",
                "POST /blobs/uploads/ 202",
                "PUT /blobs/uploads/<id> 201 0-" + std::to_string(utils::GetFileSize(config).ValueOr(0) - 1),
                "PUT /manifests/1 201",
            }));

  // The manifest names the layers in order, uncompressed, with their sizes.
  httpclient::Request get{.url = server.Endpoint() + "/v2/" + repo_ + "/manifests/1"};
  get.headers = {{"Authorization", "Bearer " + p.AuthToken()}, {"Accept", std::string(kManifestMediaType)}};
  auto m = server.HttpClient->Do(get);
  ASSERT_TRUE(m.response.Ok());
  ASSERT_EQ(m.response->status, 200) << m.response->body;
  auto j = nlohmann::json::parse(m.response->body);
  EXPECT_EQ(j["config"]["digest"], config_digest);
  ASSERT_EQ(j["layers"].size(), 2u);
  EXPECT_EQ(j["layers"][0]["digest"], layer_digest);
  EXPECT_EQ(j["layers"][0]["size"], 5 * 1024 * 1024);
  EXPECT_EQ(j["layers"][0]["mediaType"], "application/vnd.docker.image.rootfs.diff.tar");
  EXPECT_EQ(j["layers"][1]["digest"], empty_digest);
}

// Absolute upload locations without a query, a configured URL with a path
// (the management API's, never a prefix of /v2), and no tokens at all.
TEST_F(RegistryPushTest, AbsoluteLocationsAndAPathInTheURL) {
  ASSERT_FALSE(env_["HARBOR_OPEN_URL"].empty());
  auto server = Server(env_["HARBOR_OPEN_URL"] + "/api/v2.0");
  Pusher p(server);
  std::string layer = dir_.Write("small.tar", Random(1000, 2));
  ASSERT_TRUE(p.PushLayer(layer, "small.tar", repo_).Ok());
  EXPECT_TRUE(p.AuthToken().empty());
  EXPECT_EQ(Calls(env_["HARBOR_OPEN_URL"]), (std::vector<std::string>{
                                                "HEAD /blobs/sha256:" + *utils::Sha256Hash(layer) + " 404",
                                                "POST /blobs/uploads/ 202",
                                                "PUT /blobs/uploads/<id> 201 0-999",
                                            }));
}

TEST_F(RegistryPushTest, RefusedCredentials) {
  auto server = Server(env_["HARBOR_URL"], utils::Base64Encode("admin:wrong"));
  Pusher p(server);
  std::string layer = dir_.Write("x.tar", "x");
  EXPECT_EQ(p.PushLayer(layer, "x.tar", repo_).Message(),
            "check layer exist failed, authentication failed: status code 401");
}

}  // namespace
}  // namespace registry
