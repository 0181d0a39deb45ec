// The checked-in REST description against the server program: the routes
// whose description a client generator once tripped on are called as the
// document says, and their replies are what it says. The server has the
// Harbor test service behind it, so that an upload runs to its end.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "pkg/storage/db/models/cri.h"
#include "tests/support/harbor.h"
#include "tests/support/image_archive.h"
#include "tests/support/node_env.h"
#include "tests/support/rest_schema.h"
#include "tests/support/services.h"

namespace {

using Json = nlohmann::json;
using testsupport::ApiReply;
using testsupport::NodeServer;
using testsupport::ServerUnderTest;

class RestDescriptionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::ifstream in(testsupport::SourceDir() + "/internal/server/docs/swagger.json");
    std::stringstream text;
    text << in.rdbuf();
    doc_ = new Json(Json::parse(text.str(), nullptr, false));
    dir_ = new testsupport::TempDir();
    certs_ = testsupport::MakeTestCerts(dir_->path().string());
    keys_ = testsupport::MakeSM2Keys(*dir_);
    if (testsupport::ServiceEnv("harbor"))
      srv_ =
          new NodeServer(certs_, testsupport::HarborServiceYAML((dir_->path() / "storage").string(), keys_.public_key));
  }
  static void TearDownTestSuite() {
    delete srv_;
    delete dir_;
    delete doc_;
  }
  void SetUp() override {
    ASSERT_TRUE(doc_->is_object()) << "internal/server/docs/swagger.json does not parse";
    ASSERT_TRUE(srv_) << "the harbor test service is not running";
    ASSERT_TRUE(srv_->Started()) << srv_->Log();
  }

  // The operation as the document describes it.
  static const Json& Op(const std::string& method, const std::string& path) { return (*doc_)["paths"][path][method]; }
  static Json Definition(const std::string& name) { return (*doc_)["definitions"][name]; }

  // The reply against the schema its status has in the operation.
  static void ExpectDescribed(const std::string& method, const std::string& path, const ApiReply& r) {
    const Json& replies = Op(method, path)["responses"];
    std::string status = std::to_string(r.status);
    const Json& schema = replies.contains(status) ? replies[status]["schema"] : replies["default"]["schema"];
    ASSERT_FALSE(r.body.is_null()) << method << " " << path << ": " << r.text;
    for (const auto& m : testsupport::SchemaMismatches(Json(r.body), schema, *doc_, false))
      ADD_FAILURE() << method << " " << path << " " << r.status << ": " << m << "\n  reply: " << r.text;
  }

  static Json* doc_;
  static testsupport::TempDir* dir_;
  static testsupport::TestCerts certs_;
  static testsupport::SignKeys keys_;
  static NodeServer* srv_;
};

Json* RestDescriptionTest::doc_;
testsupport::TempDir* RestDescriptionTest::dir_;
testsupport::TestCerts RestDescriptionTest::certs_;
testsupport::SignKeys RestDescriptionTest::keys_;
NodeServer* RestDescriptionTest::srv_;

// The login needs its captcha: a body with only the members that were once
// described as required is refused, one with all of them logs in.
TEST_F(RestDescriptionTest, LoginTakesWhatItsRecordRequires) {
  const Json login = Definition("http_common.LoginRequest");
  ASSERT_EQ(login["required"], Json::parse(R"(["name", "password", "answer", "captcha_key"])")) << login.dump();

  Json bare = {{"name", "admin"}, {"password", ServerUnderTest::kAdminPassword}};
  auto refused = srv_->CallRaw("POST", "/api/v1/users/login", bare.dump(), "");
  EXPECT_EQ(refused.status, 400) << refused.text;
  EXPECT_EQ(refused.body.value("code", 0), 100013) << refused.text;
  ExpectDescribed("post", "/users/login", refused);

  auto r = srv_->Login("admin", ServerUnderTest::kAdminPassword);
  ASSERT_EQ(r.status, 200) << r.text;
  ExpectDescribed("post", "/users/login", r);
}

// The two lists once described as bare objects answer their members.
TEST_F(RestDescriptionTest, ListsAnswerTheirDescribedMembers) {
  auto users = srv_->Call("GET", "/api/v1/users?page=1&page_size=2");
  ASSERT_EQ(users.status, 200) << users.text;
  ExpectDescribed("get", "/users", users);
  EXPECT_EQ(users.body["items"].size(), 2u) << users.text;

  const uint64_t node = 424242;
  srv_->Exec(
      "INSERT INTO `ipcs` (`created_at`, `updated_at`, `node_id`, `name`, `container_id`) VALUES (NOW(), NOW(), ?, "
      "'shm', 'b1'), (NOW(), NOW(), ?, 'idle', 'b2')",
      {std::to_string(node), std::to_string(node)});
  storage::db::models::Cri user;
  user.NodeID = node;
  user.Name = "web";
  user.ContainerID = "c1";
  user.IPC = "shm";
  ASSERT_TRUE(user.Create(srv_->db()).Ok());
  const std::string path = "/api/v1/nodes/" + std::to_string(node) + "/ipcs";
  auto ipcs = srv_->Call("GET", path);
  ASSERT_EQ(ipcs.status, 200) << ipcs.text;
  ExpectDescribed("get", "/nodes/{id}/ipcs", ipcs);
  ASSERT_EQ(ipcs.body["items"].size(), 2u) << ipcs.text;
  auto none = srv_->Call("GET", "/api/v1/nodes/424243/ipcs");
  EXPECT_EQ(none.text, R"({"items":[]})");
  ExpectDescribed("get", "/nodes/{id}/ipcs", none);
}

// The switch is a truth value, as described; an object is refused.
TEST_F(RestDescriptionTest, ManualApproveTakesATruthValue) {
  const Json value = Definition("http_common.SetManualApproveRequest")["properties"]["value"];
  ASSERT_EQ(value["type"], "boolean") << value.dump();
  for (bool on : {true, false}) {
    auto put = srv_->Call("PUT", "/api/v1/settings/manualApprove", {{"value", on}}, "securitor");
    EXPECT_EQ(put.status, 200) << put.text;
    ExpectDescribed("put", "/settings/{name}", put);
    auto get = srv_->Call("GET", "/api/v1/settings/manualApprove", nullptr, "securitor");
    EXPECT_EQ(get.body["value"], on) << get.text;
    ExpectDescribed("get", "/settings/{name}", get);
  }
  auto object = srv_->Call("PUT", "/api/v1/settings/manualApprove", {{"value", Json::object()}}, "securitor");
  EXPECT_EQ(object.status, 400) << object.text;
  ExpectDescribed("put", "/settings/{name}", object);
}

// The upload is the form the document describes: its file part under the
// described name, the metadata in the described headers.
TEST_F(RestDescriptionTest, UploadIsTheDescribedForm) {
  const Json& op = Op("post", "/images");
  ASSERT_EQ(op["consumes"], Json::parse(R"(["multipart/form-data"])"));
  std::string part;
  std::vector<std::string> headers;
  for (const auto& p : op["parameters"]) {
    if (p["in"] == "formData" && p["type"] == "file") part = p["name"];
    if (p["in"] == "header") headers.push_back(p["name"]);
  }
  ASSERT_EQ(part, "file") << op.dump();  // the part MultipartBody writes
  ASSERT_EQ(headers,
            (std::vector<std::string>{"X-Image-Metadata-Name", "X-Image-Metadata-Version", "X-Image-Metadata-Desc"}));

  auto image = testsupport::WriteImageArchive((dir_->path() / "described.tar").string(), {testsupport::BusyboxLayer()},
                                              {"busybox:latest"});
  std::string upload = testsupport::WriteSignedUpload(*dir_, "described", image, keys_, false);
  // Straight into the catalogue, which the image list shows.
  ASSERT_EQ(srv_->Call("PUT", "/api/v1/settings/manualApprove", {{"value", false}}, "securitor").status, 200);
  std::string token = srv_->Login("admin", ServerUnderTest::kAdminPassword).body.value("token", "");
  ASSERT_NE(token, "");
  const std::string boundary = "d3scribed";
  auto r = srv_->CallWith(token, "POST", "/api/v1/images", nullptr,
                          {"Content-Type: multipart/form-data; boundary=" + boundary, headers[0] + ": described",
                           headers[1] + ": 1.0", headers[2] + ": as the document says"},
                          testsupport::MultipartBody(boundary, testsupport::ReadFile(upload)));
  EXPECT_EQ(r.status, 200) << r.text;
  EXPECT_NE(r.text.find("data: {\"status\": \"completed\"}"), std::string::npos) << r.text;
  auto listed = srv_->Call("GET", "/api/v1/images?name=described");
  ASSERT_EQ(listed.status, 200) << listed.text;
  ExpectDescribed("get", "/images", listed);
  EXPECT_EQ(listed.body["total"], 1) << listed.text;
}

}  // namespace
