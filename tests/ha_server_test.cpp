// High-availability settings of containers through the server's web API:
// one live row per container, settings that the node can run, and
// deletion that reaches only the container named.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/storage/db/models/cri.h"
#include "tests/support/node_env.h"

namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using testsupport::NodeServer;

// Compared with the raw answer text, so the order of the keys and the message count as well as the
// code.
constexpr const char* kOk = R"({"code":0,"msg":"成功"})";

// One server and its database serve the whole suite, so what one test writes is still there for
// the next. The tests stay apart by node and container name: "refused" on node 1, "app" on nodes 2
// and 3.
class HaServerTest : public ::testing::Test {
 protected:
  // The certificates are made first because the server is constructed with them, in a directory
  // that has to last as long as the server does.
  static void SetUpTestSuite() {
    certs_dir_ = new testsupport::TempDir();
    certs_ = testsupport::MakeTestCerts(certs_dir_->path().string());
    srv_ = new NodeServer(certs_);
  }
  // The reverse of the setup: the server goes before the directory that holds its certificates.
  static void TearDownTestSuite() {
    delete srv_;
    delete certs_dir_;
  }
  void SetUp() override { ASSERT_TRUE(srv_->Started()) << srv_->Log(); }

  // A container row on node `node`.
  static void Container(uint64_t node, const std::string& name) {
    // Written straight through the model, so the server knows a container that no node has been
    // asked to create. A failed assertion leaves this helper but not the calling test.
    storage::db::models::Cri cri;
    cri.NodeID = node;
    cri.Name = name;
    cri.Status = "stopped";
    ASSERT_TRUE(cri.Create(srv_->db()).Ok());
  }
  static std::string Path(uint64_t node, const std::string& name) {
    return "/api/v1/containers/" + name + "/nodes/" + std::to_string(node) + "/ha";
  }
  // The live rows of the container: alert type, restart number, interval.
  static std::vector<std::vector<std::string>> Rows(uint64_t node, const std::string& name) {
    std::vector<std::vector<std::string>> out;
    // Rows marked as deleted are left out, so an empty result means no live settings, not that
    // nothing was ever stored. The order by `id` makes a result of several rows comparable.
    for (const auto& r : srv_->Rows("SELECT `ha_alert_type`, `ha_restart_number`, `ha_restart_time_interval` FROM "
                                    "`has` WHERE `node_id` = ? AND `container_name` = ? AND `deleted_at` IS NULL "
                                    "ORDER BY `id`",
                                    {node, name}))
      out.push_back({r[0].Text(), r[1].Text(), r[2].Text()});
    return out;
  }
  static bool Flag(uint64_t node, const std::string& name) {
    auto r = srv_->Rows("SELECT `is_high_availability` FROM `cris` WHERE `node_id` = ? AND `name` = ?", {node, name});
    // A container without a row gives false too, so a false flag means something only for a
    // container the test has created.
    return !r.empty() && r[0][0].Text() == "1";
  }

  inline static testsupport::TempDir* certs_dir_ = nullptr;
  inline static testsupport::TestCerts certs_;
  inline static NodeServer* srv_ = nullptr;
};

TEST_F(HaServerTest, SettingsTheNodeCannotRunAreRefused) {
  Container(1, "refused");
  struct Case {
    const char* what;
    ordered_json body;
    // The one entry expected in `details`. The case "interval 0" leaves the interval out of its
    // body, so a missing value has to be refused just like a zero.
    std::string detail;
  } cases[] = {
      {"no alert type",
       {{"ha_status", true}, {"ha_restart_number", 3}, {"ha_restart_time_interval", 5}},
       "ha_alert_type must be every or only"},
      {"unknown alert type",
       {{"ha_status", true}, {"ha_alert_type", "never"}, {"ha_restart_number", 3}, {"ha_restart_time_interval", 5}},
       "ha_alert_type must be every or only"},
      {"interval 0",
       {{"ha_status", true}, {"ha_alert_type", "every"}, {"ha_restart_number", 3}},
       "ha_restart_time_interval must be above 0"},
      {"negative interval",
       {{"ha_status", true}, {"ha_alert_type", "only"}, {"ha_restart_number", 3}, {"ha_restart_time_interval", -1}},
       "ha_restart_time_interval must be above 0"},
      {"negative restart number",
       {{"ha_status", true}, {"ha_alert_type", "every"}, {"ha_restart_number", -1}, {"ha_restart_time_interval", 5}},
       "ha_restart_number must not be negative, not -1"},
  };
  for (const auto& c : cases) {
    auto got = srv_->Call("PUT", Path(1, "refused"), c.body);
    EXPECT_EQ(got.status, 400) << c.what << ": " << got.text;
    // Compared with a whole array, so a second complaint about the same body fails the case as
    // well.
    EXPECT_EQ(got.body["details"], json::array({c.detail})) << c.what << ": " << got.text;
  }
  // Read from the database after all the refusals, because a 400 alone would not show that a
  // refused call had already stored a row or set the flag.
  EXPECT_TRUE(Rows(1, "refused").empty());
  EXPECT_FALSE(Flag(1, "refused"));
  // Off needs no settings.
  EXPECT_EQ(srv_->Call("PUT", Path(1, "refused"), {{"ha_status", false}}).text, kOk);
  // Path parameters and a missing container.
  EXPECT_EQ(srv_->Call("PUT", "/api/v1/containers/refused/nodes/x/ha", {{"ha_status", false}}).status, 400);
  // The path is well formed here, so the call gets past the parameter check that gives 400 for
  // node `x` and fails on the container lookup instead.
  EXPECT_EQ(srv_->Call("PUT", Path(1, "none"), {{"ha_status", false}}).text,
            R"({"code":1000000,"msg":"服务内部错误"})");
}

TEST_F(HaServerTest, OneRowPerContainerAndScopedRemoval) {
  Container(2, "app");
  Container(3, "app");  // the same name on another node
  const ordered_json on{
      {"ha_status", true}, {"ha_alert_type", "every"}, {"ha_restart_number", 3}, {"ha_restart_time_interval", 5}};
  // A container that was never configured answers with empty settings instead of an error, and
  // still lists the alert types to choose from.
  EXPECT_EQ(srv_->Call("GET", Path(2, "app")).text,
            R"({"alerts":["every","only"],"ha_status":false,"ha_alert_type":"","ha_restart_number":0,)"
            R"("ha_restart_time_interval":0})");
  ASSERT_EQ(srv_->Call("PUT", Path(2, "app"), on).text, kOk);
  // Node 3 gets its settings once and is not written again, so it shows at the end whether a
  // removal on node 2 reached too far.
  ASSERT_EQ(srv_->Call("PUT", Path(3, "app"), on).text, kOk);
  ordered_json changed = on;
  changed["ha_alert_type"] = "only";
  changed["ha_restart_number"] = 7;
  ASSERT_EQ(srv_->Call("PUT", Path(2, "app"), changed).text, kOk);
  // The second write has to replace the first: a single row with the new type and number, and the
  // interval 5 that `changed` took over from `on`.
  EXPECT_EQ(Rows(2, "app"), (std::vector<std::vector<std::string>>{{"only", "7", "5"}}));
  EXPECT_TRUE(Flag(2, "app"));
  EXPECT_EQ(srv_->Call("GET", Path(2, "app")).text,
            R"({"alerts":["every","only"],"ha_status":true,"ha_alert_type":"only","ha_restart_number":7,)"
            R"("ha_restart_time_interval":5})");

  // Rows older data left twice collapse into one on the next write.
  srv_->Exec(
      "INSERT INTO `has` (`created_at`, `updated_at`, `container_name`, `node_id`, `ha_alert_type`, "
      "`ha_restart_number`, `ha_restart_time_interval`, `ha_status`) VALUES (NOW(), NOW(), 'app', 2, 'every', 1, 1, "
      "1)");
  // Two live rows exist before this write, {only, 7, 5} and {every, 1, 1}. Neither equals the
  // {every, 3, 5} being sent, so the check below cannot pass on an old row that merely survived.
  ASSERT_EQ(srv_->Call("PUT", Path(2, "app"), on).text, kOk);
  EXPECT_EQ(Rows(2, "app"), (std::vector<std::vector<std::string>>{{"every", "3", "5"}}));

  // Off removes this container's row only.
  ASSERT_EQ(srv_->Call("PUT", Path(2, "app"), {{"ha_status", false}}).text, kOk);
  EXPECT_TRUE(Rows(2, "app").empty());
  EXPECT_FALSE(Flag(2, "app"));
  EXPECT_EQ(Rows(3, "app").size(), 1u);
  EXPECT_TRUE(Flag(3, "app"));
}

}  // namespace
