// The container settings routes of a real server program over HTTPS, on a
// real MariaDB, with a scripted fake agent per node on an address of its
// own in 127/8: the stored settings and their checks, environment and
// shared-directory rows that must belong to the container of the path, and
// the key-file, process and security-mode routes, whose node, container
// and Docker id come from the path and the stored record, never from the
// body.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>

#include "pkg/proto/docker/docker.pb.h"
#include "pkg/proto/node_network_whitelist/node_network_whitelist.pb.h"
#include "pkg/storage/db/models/container.h"
#include "pkg/storage/db/models/cri.h"
#include "tests/support/fake_agent.h"
#include "tests/support/node_env.h"

namespace {

using nlohmann::ordered_json;
using testsupport::ApiReply;
using testsupport::FakeAgent;
using testsupport::NodeServer;
namespace models = storage::db::models;

// The complete success answer, compared as text, so key order and extra fields matter.
constexpr const char* kOk = R"({"code":0,"msg":"成功"})";
// The stored root path of "web". The server puts it before a path inside the container: "/bin/a"
// reaches the agent as "/var/lib/docker/overlay2/5e1f/merged/bin/a".
constexpr const char* kRoot = "/var/lib/docker/overlay2/5e1f/merged";

// What the agent answers for a refused path and for a failing security
// module: the coded errors' texts inside the gRPC failure.
const grpc::Status kAgentNoPath(grpc::StatusCode::UNKNOWN, "错误码: 1005001. 错误信息: 绝对路径不存在");
// The gRPC code is UNKNOWN in both refusals, so the coded error travels in the message text alone.
// The key-file and process routes are expected to turn that text back into the "code" and "msg" of
// their answer.
const grpc::Status kAgentModuleFailed(grpc::StatusCode::UNKNOWN, "错误码: 1005002. 错误信息: 安全接口返回错误");

// The server and its certificates are shared by the suite, while each test has a node, an agent
// and three containers of its own. A setting stored by one test is therefore not seen by the next,
// and tests may rely on the values of freshly made rows.
class ContainerSettingsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    certs_dir_ = new testsupport::TempDir();
    certs_ = testsupport::MakeTestCerts(certs_dir_->path().string());
    srv_ = new NodeServer(certs_);
  }
  static void TearDownTestSuite() {
    // The server goes first, since its certificate files lie in the directory removed after it.
    delete srv_;
    delete certs_dir_;
  }

  // A node with a fake agent, and on it the containers "web" (running, with
  // a Docker id and a root path), "peer" (running too) and "idle" (never
  // run: no Docker id, no root path).
  void SetUp() override {
    // If one of these ASSERTs fails, the test body is skipped and TearDown still runs, with node_
    // at 0 when no node was made.
    ASSERT_TRUE(srv_->Started()) << srv_->Log();
    std::string ip = testsupport::FreeLoopbackAddress();
    agent_ =
        std::make_unique<FakeAgent>(FakeAgent::Options{{ip + ":12380"}, certs_.agent_crt, certs_.agent_key, certs_.ca});
    ASSERT_TRUE(agent_->Started()) << ip;
    auto r = Call("POST", "/api/v1/nodes", {{"name", "n-" + ip}, {"description", "d"}, {"ip", ip}});
    ASSERT_EQ(r.status, 200) << r.text;
    node_ = r.body.value("id", uint64_t{0});
    // The ids of "web" and "peer" are kept for queries by row. "idle" is reached by name, so its
    // id is dropped.
    web_ = Container("web", "d0c1web", kRoot, "running");
    peer_ = Container("peer", "d0c1peer", "/var/lib/docker/overlay2/9a9a/merged", "running");
    Container("idle", "", "", "stopped");
  }

  // The node goes, and with it the server's connection to the agent, which
  // the agent's shutdown would otherwise wait for.
  void TearDown() override {
    if (!node_) return;
    // The container rows go straight from the database, so the node's deletion that follows finds
    // none of them.
    srv_->Exec("DELETE FROM cris WHERE node_id = ?", {node_});
    auto r = Call("DELETE", "/api/v1/nodes/" + std::to_string(node_));
    EXPECT_EQ(r.status, 200) << r.text;
  }

  // The default null body serves the GET and DELETE requests.
  static ApiReply Call(const std::string& method, const std::string& path, const ordered_json& body = nullptr) {
    return srv_->Call(method, path, body);
  }
  // A route of a container of this test's node: "web" + "/level".
  std::string On(const std::string& name, const std::string& rest, uint64_t node = 0) const {
    // Node 0 stands for this test's node; another value puts that node in the path while the
    // container name stays, as the test of a right container on a wrong node needs.
    return "/api/v1/containers/" + name + "/nodes/" + std::to_string(node ? node : node_) + rest;
  }
  // Writes the row directly, without a route, so that a container can start out running although
  // the agent never ran it. The level stays unset and takes the default, 4. Failures are reported
  // with EXPECT because ASSERT cannot be used in a function that returns a value.
  uint64_t Container(const std::string& name, const std::string& docker_id, const std::string& root,
                     const std::string& status) {
    models::Cri c;
    c.NodeID = node_;
    c.Name = name;
    c.ContainerID = docker_id;
    c.RootPath = root;
    c.Status = status;
    auto st = c.Create(srv_->db());
    EXPECT_TRUE(st.Ok()) << st.Message();
    return c.ID;
  }
  // The one value of a query.
  static std::string Value(const std::string& sql, const std::vector<storage::db::Value>& args) {
    auto rows = srv_->Rows(sql, args);
    return rows.empty() || rows[0].empty() ? "<none>" : rows[0][0].Text();
  }
  // A placeholder cannot stand for a column name, so the name is pasted into the statement;
  // callers pass literals.
  std::string Column(const std::string& column, uint64_t container) const {
    return Value("SELECT `" + column + "` FROM cris WHERE id = ?", {container});
  }
  // The calls the agent got, one "Method request" line each.
  std::vector<std::string> AgentCalls() const {
    std::vector<std::string> out;
    // Pings are left out, so a comparison of the whole list does not depend on whether or when the
    // server checks its connection. The request is the message in protobuf text form, where a
    // false switch, a zero or an empty string does not appear at all.
    for (const auto& c : agent_->Calls())
      if (c.method != "Ping") out.push_back(c.method + " " + c.request);
    return out;
  }

  static testsupport::TempDir* certs_dir_;
  static testsupport::TestCerts certs_;
  static NodeServer* srv_;
  std::unique_ptr<FakeAgent> agent_;
  uint64_t node_ = 0, web_ = 0, peer_ = 0;
};
testsupport::TempDir* ContainerSettingsTest::certs_dir_;
testsupport::TestCerts ContainerSettingsTest::certs_;
NodeServer* ContainerSettingsTest::srv_;

// One request and the answer it must get.
struct Case {
  // The label printed on failure; it is what tells the rows of a table apart.
  const char* what;
  std::string method, path;
  ordered_json body;
  long status;
  std::string text;  // the whole answer; empty: not compared
};

// Uses EXPECT, so one wrong answer does not stop the rest of the table. A case without text checks
// the status alone.
void Expect(const Case& c, const ApiReply& r) {
  EXPECT_EQ(r.status, c.status) << c.what << ": " << r.text;
  if (!c.text.empty()) EXPECT_EQ(r.text, c.text) << c.what;
}

// The cases run in order on the same row of "web". A refused value comes after an accepted one for
// the level and the quota, so the reads at the end show both that the good value was stored and
// that the bad one did not replace it.
TEST_F(ContainerSettingsTest, StoredSettingsAreCheckedAndOnlyTheirColumnsChange) {
  // Both ends of the level range are tried from outside, 0 and 6. An update of the missing
  // container "ghost" answers 500, while reading its quota answers 404; the two routes differ here
  // and the table pins both.
  Case cases[] = {
      {"level 3", "PUT", On("web", "/level"), {{"level", 3}}, 200, kOk},
      {"level 0",
       "PUT",
       On("web", "/level"),
       {{"level", 0}},
       400,
       R"({"code":1000001,"details":["level must be between 1 and 5, not 0"],"msg":"入参错误"})"},
      {"level 6", "PUT", On("web", "/level"), {{"level", 6}}, 400, ""},
      {"level -1", "PUT", On("web", "/level"), {{"level", -1}}, 400, ""},
      {"level of a container that does not exist",
       "PUT",
       On("ghost", "/level"),
       {{"level", 3}},
       500,
       R"({"code":1000000,"msg":"服务内部错误"})"},
      {"node id not a number",
       "PUT",
       "/api/v1/containers/web/nodes/x1/level",
       {{"level", 3}},
       400,
       R"({"code":1000001,"details":["strconv.ParseUint: parsing \"x1\": invalid syntax"],"msg":"入参错误"})"},
      {"ipc on", "PUT", On("web", "/ipc"), {{"enable", true}, {"ipc_name", "grp"}}, 200, kOk},
      {"soft stop off ignores the timeout",
       "PUT",
       On("web", "/softstop"),
       {{"enable", false}, {"timeout", 30}},
       200,
       kOk},
      {"graphical on", "PUT", On("web", "/graphical"), {{"enable", true}}, 200, kOk},
      {"empty description", "PUT", On("web", "/description"), {{"description", ""}}, 400, ""},
      {"description", "PUT", On("web", "/description"), {{"description", "front end"}}, 200, kOk},
      {"quota",
       "PUT",
       On("web", "/quota"),
       {{"cpu_priority", 2},
        {"disk_priority", 5},
        {"cpus", 2},
        {"memory_reservation", 64},
        {"memory_limit", 256},
        {"download_bandwidth", 10},
        {"upload_bandwidth", 0},
        {"device_read_bps", 1},
        {"device_write_bps", 2},
        {"device_read_iops", 3},
        {"device_write_iops", 4}},
       200,
       kOk},
      {"quota priority 0", "PUT", On("web", "/quota"), {{"cpu_priority", 0}, {"disk_priority", 1}}, 400, ""},
      {"quota negative memory",
       "PUT",
       On("web", "/quota"),
       {{"cpu_priority", 1}, {"disk_priority", 1}, {"memory_limit", -5}},
       400,
       R"({"code":1000001,"details":["memory_limit must not be negative, not -5"],"msg":"入参错误"})"},
      {"quota of a container that does not exist", "GET", On("ghost", "/quota"), nullptr, 404,
       R"({"code":1000002,"msg":"资源不存在"})"},
  };
  for (const auto& c : cases) Expect(c, Call(c.method, c.path, c.body));

  // The refused values left the accepted ones.
  EXPECT_EQ(Column("level", web_), "3");
  // The column holds the name given with the switch, not a flag.
  EXPECT_EQ(Column("ipc", web_), "grp");
  // Switched off, the stored value is 0 although the request carried a timeout of 30.
  EXPECT_EQ(Column("softstop", web_), "0");
  EXPECT_EQ(Column("graphical_launch", web_), "1");
  EXPECT_EQ(Column("description", web_), "front end");
  // None of the settings above may touch the running state.
  EXPECT_EQ(Column("status", web_), "running");
  auto quota = Call("GET", On("web", "/quota"));
  // These are the values of the accepted request. The later ones with cpu_priority 0 and
  // memory_limit -5 left 2 and 256 in place, and upload_bandwidth shows that 0 is an allowed value
  // which is still written out.
  EXPECT_EQ(quota.text, R"({"cpu_priority":2,"disk_priority":5,"cpus":2,"memory_reservation":64,"memory_limit":256,)"
                        R"("download_bandwidth":10,"upload_bandwidth":0,"device_read_bps":1,"device_write_bps":2,)"
                        R"("device_read_iops":3,"device_write_iops":4})");
  // The calls are not cleared in this test, so the empty list covers the set-up as well as the
  // requests.
  EXPECT_TRUE(AgentCalls().empty()) << "stored settings reach the node at the next run only";
}

// One set of value rules on every path that stores a container's settings:
// its routes, the creation from a template, a template applied to it (one
// stored before the rules) and a restored backup. Each refusal is a 400
// naming the value, and nothing of it is stored.
TEST_F(ContainerSettingsTest, ValuesAreCheckedOnEveryPathThatStoresThem) {
  auto tpl = Call("POST", "/api/v1/templates", {{"name", "legacy-" + std::to_string(node_)}});
  ASSERT_EQ(tpl.status, 200) << tpl.text;
  const uint64_t tpl_id = tpl.body["id"];
  // Written behind the routes' backs, since the point is a template whose values the rules refuse.
  // Each bad value has its own case below: level 99 is met when the level is applied, cpus -1 when
  // the quota is.
  srv_->Exec("UPDATE templates SET level = 99, cpus = -1 WHERE id = ?", {tpl_id});
  // The node's copy of a backup names what the restore would write.
  std::mutex mu;
  std::string conf;  // guarded by mu
  agent_->SetScript([&](const std::string& method, const google::protobuf::Message&, google::protobuf::Message* reply) {
    if (method == "GetBackupConf") {
      // The script runs on a thread of the agent's server while the test thread changes conf
      // between requests.
      std::lock_guard<std::mutex> lock(mu);
      static_cast<docker::GetBackupConfResponse*>(reply)->set_container_config(conf);
    }
    return grpc::Status::OK;
  });
  const std::string nodes = "/api/v1/containers/nodes/" + std::to_string(node_);
  const std::string restore = "/api/v1/nodes/" + std::to_string(node_) + "/backups/b1/restore";
  // Puts the given configuration on the node as the backup "b1" and asks the server to restore it.
  // `options` selects which parts of it are restored.
  auto from_backup = [&](const ordered_json& stored, const ordered_json& options) {
    {
      // The lock must be gone before the request below is sent: the agent's answer to
      // GetBackupConf takes the same mutex while the test thread waits for the restore, so holding
      // it would block both.
      std::lock_guard<std::mutex> lock(mu);
      conf = stored.dump();
    }
    return Call("POST", restore,
                {{"backup_path", "/backups"}, {"backup_name", "b1"}, {"container_backup_options", options}});
  };
  // Requests of different shapes are kept as functions and run one after another in the loop, so
  // each backup case sets its configuration just before its own restore.
  struct Path {
    const char* what;
    std::function<ApiReply()> call;
    const char* detail;  // the detail starts with it
  } paths[] = {
      {"install under a path",
       [&] {
         // Would climb out of a directory named after the container.
         return Call("POST", nodes,
                     {{"image_name", "i"}, {"image_tag", "1"}, {"name", "../../../tmp/x"}, {"registry_image", "r"}});
       },
       "container name must be"},
      {"install as a command",
       [&] {
         // Holds a semicolon, which ends a command in a shell line.
         return Call("POST", nodes,
                     {{"image_name", "i"}, {"image_tag", "1"}, {"name", "a;id"}, {"registry_image", "r"}});
       },
       "container name must be"},
      {"install as an option",
       [&] {
         // Contains letters and a dash only; what is wrong is the dash at the front, which would
         // make a program read the name as an option.
         return Call("POST", nodes,
                     {{"image_name", "i"}, {"image_tag", "1"}, {"name", "-rf"}, {"registry_image", "r"}});
       },
       "container name must be"},
      {"made from a template as a command",
       [&] {
         // The template holds refused values too, yet the first detail has to be about the name.
         return Call("POST", nodes + "/templates",
                     {{"image_name", "i"},
                      {"image_tag", "1"},
                      {"name", "a;id"},
                      {"registry_image", "r"},
                      {"template", {{"id", tpl_id}}}});
       },
       "container name must be"},
      {"ipc as a path",
       [&] {
         return Call("PUT", On("web", "/ipc"), {{"enable", true}, {"ipc_name", "../../x;id"}});
       },
       "ipc name must be"},
      {"soft stop -1",
       [&] {
         // The switch has to be on here, because a soft stop that is off ignores its timeout.
         return Call("PUT", On("web", "/softstop"), {{"enable", true}, {"timeout", -1}});
       },
       "softstop must not be negative"},
      {"env key with =",
       [&] {
         return Call("POST", On("web", "/envs"), {{"key", "A=B"}, {"value", "1"}});
       },
       "environment key must not"},
      {"env key with a line break",
       [&] {
         // The key has no "=", so this covers a separate part of the same rule: a line break is
         // refused too.
         return Call("POST", On("web", "/envs"), {{"key", "X\nY"}, {"value", "1"}});
       },
       "environment key must not"},
      {"relative shared source",
       [&] {
         return Call("POST", On("web", "/shared_directory"), {{"source", "relative"}, {"target", "/x"}});
       },
       "shared directory source"},
      {"climbing shared target",
       [&] {
         // The source is a good absolute path, so the refusal can only come from the target.
         return Call("POST", On("web", "/shared_directory"), {{"source", "/srv"}, {"target", "../x"}});
       },
       "shared directory target"},
      {"a template stored before the rules",
       [&] {
         // Asks for the level alone, so the detail names 99 and not the template's negative cpus,
         // which the next case brings out by asking for the quota.
         return Call("POST", On("idle", "/apply_templates"), {{"id", tpl_id}, {"level", true}});
       },
       "level must be between 1 and 5, not 99"},
      {"its quota",
       [&] {
         return Call("POST", On("idle", "/apply_templates"), {{"id", tpl_id}, {"quota", true}});
       },
       "cpus must not be negative"},
      {"a backup under a command's name",
       [&] {
         // No option is selected, and the container name is checked all the same.
         return from_backup({{"container_name", "a;id"}}, ordered_json::object());
       },
       "container name must be"},
      {"a backup at level 99",
       [&] {
         // The name is well formed here, so the check gets as far as the level, which counts
         // because its option is on.
         return from_backup({{"container_name", "restored1"}, {"level", 99}}, {{"level", true}});
       },
       "level must be between 1 and 5, not 99"},
      {"a backup with a relative shared directory",
       [&] {
         // The extra pair of braces makes a JSON array with one object in it. The detail names the
         // entry by its index, so the first one is reported as share_directories[0].
         return from_backup(
             {{"container_name", "restored1"}, {"share_directories", {{{"source", "relative"}, {"target", "/x"}}}}},
             {{"shared_directory", true}});
       },
       "share_directories[0]: shared directory source"},
      {"a backup with a rule to a command",
       [&] {
         // The backup stores the rules under container_network_process_whitelist with a list of
         // protocols, but the refusal names the entry as network_whitelist[0].
         return from_backup(
             {{"container_name", "restored1"},
              {"container_network_process_whitelist", {{{"cidr", "x; id"}, {"port", 80}, {"protocol", {"tcp"}}}}}},
             {{"network_control", true}});
       },
       "network_whitelist[0]: cidr must be"},
  };
  for (const auto& p : paths) {
    auto r = p.call();
    EXPECT_EQ(r.status, 400) << p.what << ": " << r.text;
    EXPECT_EQ(r.body.value("code", 0), 1000001) << p.what << ": " << r.text;
    // Has to be an ASSERT, because the next line reads the first element and needs an array there.
    ASSERT_TRUE(r.body["details"].is_array()) << p.what << ": " << r.text;
    // rfind with position 0 can match only at the start, so a result of 0 means that the detail
    // begins with the expected words.
    EXPECT_EQ(r.body["details"][0].get<std::string>().rfind(p.detail, 0), 0u) << p.what << ": " << r.text;
  }
  // The three are "web", "peer" and "idle" from SetUp. An installation or a restore that slipped
  // through would have added a fourth.
  EXPECT_EQ(Value("SELECT COUNT(*) FROM cris WHERE node_id = ?", {node_}), "3") << "no container was made";
  // The 4 is the default of a new row, as SetUp sets no level; the same goes for "idle" below, to
  // which the template was applied.
  EXPECT_EQ(Column("level", web_), "4");
  EXPECT_EQ(Value("SELECT `level` FROM cris WHERE node_id = ? AND name = 'idle'", {node_}), "4");
  EXPECT_EQ(Column("ipc", web_), "");
  EXPECT_EQ(Value("SELECT COUNT(*) FROM cri_environments WHERE container_id = ?", {web_}), "0");
  EXPECT_EQ(Value("SELECT COUNT(*) FROM cri_shared_directories WHERE container_id = ?", {web_}), "0");
}

// Makes one variable and one directory in each of two containers, then crosses them: real row ids
// are used under the path of the wrong container. The owner's own edits come last and must work.
TEST_F(ContainerSettingsTest, EnvironmentAndSharedDirectoryRowsBelongToThePathsContainer) {
  // The value is derived from the key, so "B" of "peer" is stored as "v-B", which the listing
  // below expects unchanged. A failed creation returns 0.
  auto env = [&](const std::string& name, const std::string& key) {
    auto r = Call("POST", On(name, "/envs"), {{"key", key}, {"value", "v-" + key}});
    EXPECT_EQ(r.status, 200) << r.text;
    return r.body.value("id", uint64_t{0});
  };
  auto dir = [&](const std::string& name, const std::string& source) {
    auto r = Call("POST", On(name, "/shared_directory"), {{"source", source}, {"target", "/data"}});
    EXPECT_EQ(r.status, 200) << r.text;
    return r.body.value("id", uint64_t{0});
  };
  uint64_t mine = env("web", "A"), theirs = env("peer", "B");
  uint64_t my_dir = dir("web", "/srv/web"), their_dir = dir("peer", "/srv/peer");
  const std::string not_found = R"({"code":1000002,"msg":"资源不存在"})";
  auto id = [](uint64_t n) { return std::to_string(n); };

  // A row of another container gets the same 404 as the id 999999, so the answer does not tell
  // whether the row exists elsewhere. With a wrong node in the path the status is 500 instead, as
  // for an update of a missing container in the settings test.
  Case cases[] = {
      {"empty value", "POST", On("web", "/envs"), {{"key", "K"}, {"value", ""}}, 400, ""},
      {"edit another container's variable",
       "PUT",
       On("web", "/envs/" + id(theirs)),
       {{"key", "PATH"}, {"value", "/evil"}},
       404,
       not_found},
      {"delete another container's variable", "DELETE", On("web", "/envs/" + id(theirs)), nullptr, 404, not_found},
      {"a variable that does not exist",
       "PUT",
       On("web", "/envs/999999"),
       {{"key", "K"}, {"value", "V"}},
       404,
       not_found},
      {"edit another container's directory",
       "PUT",
       On("web", "/shared_directory/" + id(their_dir)),
       {{"source", "/"}, {"target", "/host"}},
       404,
       not_found},
      {"delete another container's directory", "DELETE", On("web", "/shared_directory/" + id(their_dir)), nullptr, 404,
       not_found},
      {"the right container named on another node",
       "PUT",
       On("peer", "/envs/" + id(theirs), node_ + 100000),
       {{"key", "K"}, {"value", "V"}},
       500,
       ""},
      {"edit own variable", "PUT", On("web", "/envs/" + id(mine)), {{"key", "A"}, {"value", "changed"}}, 200, kOk},
      {"edit own directory",
       "PUT",
       On("web", "/shared_directory/" + id(my_dir)),
       {{"source", "/srv/web2"}, {"target", "/data"}, {"readonly", true}},
       200,
       kOk},
  };
  for (const auto& c : cases) Expect(c, Call(c.method, c.path, c.body));

  // The id is spliced into the expected text because the database assigns it. Only the edit made
  // under the container's own path shows.
  EXPECT_EQ(Call("GET", On("web", "/envs")).text,
            R"({"envs":[{"id":)" + id(mine) + R"(,"key":"A","value":"changed"}]})");
  EXPECT_EQ(Call("GET", On("peer", "/envs")).text,
            R"({"envs":[{"id":)" + id(theirs) + R"(,"key":"B","value":"v-B"}]})");
  EXPECT_EQ(Call("GET", On("peer", "/shared_directory")).text,
            R"({"share_directories":[{"id":)" + id(their_dir) +
                R"(,"source":"/srv/peer","target":"/data","readonly":false}]})");
  // The edit replaced the source and set readonly, while the directory of "peer" above still has
  // its first values.
  EXPECT_EQ(
      Call("GET", On("web", "/shared_directory")).text,
      R"({"share_directories":[{"id":)" + id(my_dir) + R"(,"source":"/srv/web2","target":"/data","readonly":true}]})");

  // Method and path stay empty because Expect() does not read them; the request is made in the
  // second argument.
  Expect({"delete own", "", "", nullptr, 200, kOk}, Call("DELETE", On("web", "/envs/" + id(mine))));
  Expect({"delete own dir", "", "", nullptr, 200, kOk}, Call("DELETE", On("web", "/shared_directory/" + id(my_dir))));
  // A container without rows gives an empty array, not null or a missing key.
  EXPECT_EQ(Call("GET", On("web", "/envs")).text, R"({"envs":[]})");
  EXPECT_EQ(Call("GET", On("web", "/shared_directory")).text, R"({"share_directories":[]})");
}

// Requests that name another node, container, row or Docker id than their
// path, or a path outside the container's root: each is refused before the
// node hears of it, and no row changes.
TEST_F(ContainerSettingsTest, SecurityRoutesTakeTheContainerFromThePath) {
  // Rows of both containers, made through the routes.
  auto add = [&](const std::string& name, const std::string& docker_id, const std::string& kind,
                 const std::string& path) {
    ordered_json body = {{"name", name}, {"container_id", docker_id}, {"absolute_path", path}};
    // A key file without a protection is refused, as a case below shows, whereas a process has no
    // such field.
    if (kind == "/keyfiles") body["delete_protection"] = true;
    auto r = Call("POST", On(name, kind), body);
    EXPECT_EQ(r.status, 200) << r.text;
    return r.body.value("SecID", uint64_t{0});
  };
  uint64_t my_file = add("web", "d0c1web", "/keyfiles", "/etc/app.conf");
  uint64_t their_file = add("peer", "d0c1peer", "/keyfiles", "/etc/peer.conf");
  uint64_t my_proc = add("web", "d0c1web", "/procs", "/bin/app");
  uint64_t their_proc = add("peer", "d0c1peer", "/procs", "/bin/peer");
  ASSERT_TRUE(my_file && their_file && my_proc && their_proc);
  // The mode rows are written directly, with all switches left at their default of off. The last
  // checks of this test read that as "0".
  for (const std::string name : {"web", "peer"}) {
    models::ContainerSecurityMode m;
    m.NodeID = node_;
    m.Name = name;
    m.ContainerID = name == "web" ? "d0c1web" : "d0c1peer";
    ASSERT_TRUE(m.Create(srv_->db()).Ok());
  }
  auto mode_of = [&](const std::string& name) {
    return Call("GET", On(name, "/securitymode")).body.value("id", uint64_t{0});
  };
  uint64_t my_mode = mode_of("web"), their_mode = mode_of("peer");
  ASSERT_TRUE(my_mode && their_mode);
  // Adding the four rows went through to the agent. They are cleared so that the empty list after
  // the table speaks for the refused requests alone.
  agent_->ClearCalls();

  auto id = [](uint64_t n) { return std::to_string(n); };
  // Builds a valid body for "web" and lays the patch over it, so that a case differs from a good
  // request only in the fields it names.
  auto file = [&](ordered_json patch) {
    ordered_json b = {{"node_id", node_},          {"name", "web"},
                      {"container_id", "d0c1web"}, {"absolute_path", "/etc/x"},
                      {"delete_protection", true}, {"modify_protection", false}};
    b.update(patch);
    return b;
  };
  // The same for a process, which has no protection fields.
  auto proc = [&](ordered_json patch) {
    ordered_json b = {{"node_id", node_}, {"name", "web"}, {"container_id", "d0c1web"}, {"absolute_path", "/bin/x"}};
    b.update(patch);
    return b;
  };
  // All three switches are on, unlike the stored ones, so a request that got through by mistake
  // would change the row and be seen at the end.
  auto mode = [&](ordered_json patch) {
    ordered_json b = {{"id", my_mode},
                      {"node_id", node_},
                      {"name", "web"},
                      {"container_id", "d0c1web"},
                      {"debug_mode_switch", true},
                      {"proc_list_switch", true},
                      {"key_file_switch", true}};
    b.update(patch);
    return b;
  };
  // A refusal with its detail.
  auto bad = [](const std::string& detail) {
    // The detail is pasted into the JSON text as it is, so it must not contain a quote or
    // backslash that would need escaping.
    return R"({"code":1000001,"details":[")" + detail + R"("],"msg":"入参错误"})";
  };
  const std::string not_found = R"({"code":1000002,"msg":"资源不存在"})";
  // Also the answer for "idle", which has no root path. That case sends the Docker id of "web" and
  // must still get this text, not the one about a foreign id.
  const std::string no_path = R"({"code":1005001,"msg":"绝对路径不存在"})";
  // It only has to differ from the node in the path; no such node needs to exist.
  uint64_t other_node = node_ + 1;

  // The path cases are resolved under the root of "web". "/etc/../../x" climbs one level too far,
  // to ".../5e1f/x". "/../merged-2/bin/sh" becomes ".../5e1f/merged-2/bin/sh", which still begins
  // with the characters of ".../5e1f/merged", so a plain comparison of prefixes would accept it;
  // the check has to respect whole path components. In the cases with another container's row the
  // body agrees with the path, so the stored owner must decide.
  Case cases[] = {
      // The body names another node, container, row or Docker id.
      {"key file: body's node", "POST", On("web", "/keyfiles"), file({{"node_id", other_node}}), 400,
       bad("node_id of the body is not the node of the path")},
      {"key file: body's container", "POST", On("web", "/keyfiles"), file({{"name", "peer"}}), 400,
       bad("name of the body is not the container of the path")},
      {"key file: body's Docker id", "POST", On("web", "/keyfiles"), file({{"container_id", "d0c1peer"}}), 400,
       bad("container_id of the body is not the container's")},
      {"key file: body's row", "PUT", On("web", "/keyfiles/" + id(my_file)), file({{"id", their_file}}), 400,
       bad("id of the body is not the id of the path")},
      {"process: body's node", "POST", On("web", "/procs"), proc({{"node_id", other_node}}), 400, ""},
      {"process: body's container", "PUT", On("web", "/procs/" + id(my_proc)), proc({{"name", "peer"}}), 400, ""},
      {"process: body's Docker id", "POST", On("web", "/procs"), proc({{"container_id", "d0c1peer"}}), 400, ""},
      {"mode: body's node", "POST", On("web", "/securitymode/" + id(my_mode)), mode({{"node_id", other_node}}), 400,
       ""},
      {"mode: body's container", "POST", On("web", "/securitymode/" + id(my_mode)), mode({{"name", "peer"}}), 400, ""},
      {"mode: body's Docker id", "POST", On("web", "/securitymode/" + id(my_mode)),
       mode({{"container_id", "d0c1peer"}}), 400, ""},
      {"mode: body's row", "POST", On("web", "/securitymode/" + id(my_mode)), mode({{"id", their_mode}}), 400, ""},
      // The path names another container's row, the body agreeing with it.
      {"key file of another container", "PUT", On("web", "/keyfiles/" + id(their_file)), file({{"id", their_file}}),
       404, not_found},
      {"delete another container's key file", "DELETE", On("web", "/keyfiles/" + id(their_file)), nullptr, 404,
       not_found},
      {"process of another container", "PUT", On("web", "/procs/" + id(their_proc)), proc(ordered_json::object()), 404,
       not_found},
      {"delete another container's process", "DELETE", On("web", "/procs/" + id(their_proc)), nullptr, 404, not_found},
      {"mode of another container", "POST", On("web", "/securitymode/" + id(their_mode)), mode({{"id", their_mode}}),
       404, not_found},
      {"a key file that does not exist", "DELETE", On("web", "/keyfiles/999999"), nullptr, 404, not_found},
      // Paths that leave the container's root, or a container without one.
      {"key file above the root", "POST", On("web", "/keyfiles"),
       file({{"absolute_path", "/../../../../../../etc/shadow"}}), 401, no_path},
      {"key file update above the root", "PUT", On("web", "/keyfiles/" + id(my_file)),
       file({{"absolute_path", "/etc/../../x"}}), 401, no_path},
      {"process beside the root", "POST", On("web", "/procs"), proc({{"absolute_path", "/../merged-2/bin/sh"}}), 401,
       no_path},
      {"key file of a container that never ran", "POST", On("idle", "/keyfiles"),
       file({{"name", "idle"}, {"container_id", "d0c1web"}}), 401, no_path},
      // The checks of the bodies themselves.
      {"no protection", "POST", On("web", "/keyfiles"), file({{"delete_protection", false}}), 400,
       bad("保护权限不能为空")},
      {"no Docker id", "POST", On("web", "/procs"), proc({{"container_id", ""}}), 400, bad("字段不能为空")},
  };
  for (const auto& c : cases) Expect(c, Call(c.method, c.path, c.body));

  EXPECT_EQ(AgentCalls(), std::vector<std::string>{}) << "no refused request reaches the node";
  // Neither the deletions tried through "web" nor the creations naming "peer" in the body changed
  // the lists of "peer".
  EXPECT_EQ(Call("GET", On("peer", "/keyfiles")).body["files"].size(), 1u);
  EXPECT_EQ(Call("GET", On("peer", "/procs")).body["procs"].size(), 1u);
  // The refused updates left the path it was created with.
  EXPECT_EQ(Value("SELECT absolute_path FROM container_files WHERE id = ?", {my_file}), "/etc/app.conf");
  EXPECT_EQ(Value("SELECT debug_mode_switch FROM container_security_modes WHERE id = ?", {their_mode}), "0");
  EXPECT_EQ(Value("SELECT debug_mode_switch FROM container_security_modes WHERE id = ?", {my_mode}), "0");
}

// Follows one key file through creation, move, refusal and deletion, then a process. The steps
// depend on each other: the row made first is the one that is moved and later deleted.
TEST_F(ContainerSettingsTest, KeyFilesAndProcessesGoToTheNodeFirst) {
  std::string failing;  // the method the agent refuses, with `refusal`
  grpc::Status refusal;
  std::mutex mu;
  // An empty `failing` matches no method, so the agent accepts everything until fail() names one.
  agent_->SetScript([&](const std::string& method, const google::protobuf::Message&, google::protobuf::Message*) {
    std::lock_guard lock(mu);
    return method == failing ? refusal : grpc::Status::OK;
  });
  // Holds one refusal at a time: naming a new method lets the previous one succeed again.
  auto fail = [&](const std::string& method, grpc::Status st) {
    std::lock_guard lock(mu);
    failing = method;
    refusal = std::move(st);
  };
  // A std::string, so that it can be joined to the literals with +, which two C strings do not
  // allow.
  const std::string root = kRoot;

  // A key file: the node gets the record's Docker id and the path under the
  // root; the row keeps the path inside the container. The body may leave
  // the node out.
  auto r = Call("POST", On("web", "/keyfiles"),
                {{"name", "web"},
                 {"container_id", "d0c1web"},
                 {"absolute_path", "/etc//app/../app.conf"},
                 {"delete_protection", true}});
  ASSERT_EQ(r.status, 200) << r.text;
  uint64_t file = r.body.value("SecID", uint64_t{0});
  // The path is cleaned before it is put under the root: "/etc//app/../app.conf" becomes
  // "/etc/app.conf". modify_protection is false and therefore missing from the text.
  EXPECT_EQ(AgentCalls(), std::vector<std::string>{"CreateContainerKeyFile container_id: \"d0c1web\" "
                                                   "delete_protection: true absolute_path: \"" +
                                                   root + "/etc/app.conf\""});
  auto listed = Call("GET", On("web", "/keyfiles")).body["files"];
  ASSERT_EQ(listed.size(), 1u);
  // The row keeps the spelling of the request, so the server has to clean the path again whenever
  // it calls the node about this file.
  EXPECT_EQ(listed[0]["absolute_path"], "/etc//app/../app.conf");
  EXPECT_EQ(listed[0]["container_id"], "d0c1web");
  // The body named no node, so this comes from the path.
  EXPECT_EQ(listed[0]["node_id"], node_);

  // A move protects the new path, then releases the old one.
  agent_->ClearCalls();
  r = Call("PUT", On("web", "/keyfiles/" + std::to_string(file)),
           {{"id", file},
            {"name", "web"},
            {"container_id", "d0c1web"},
            {"absolute_path", "/etc/new.conf"},
            {"modify_protection", true}});
  EXPECT_EQ(r.text, kOk);
  // The order matters: if the new path is refused, the old one has not been released yet. The
  // second call carries the old row's values, delete_protection and the cleaned old path, not
  // those of the request.
  EXPECT_EQ(AgentCalls(),
            (std::vector<std::string>{
                "CreateContainerKeyFile container_id: \"d0c1web\" modify_protection: true absolute_path: \"" + root +
                    "/etc/new.conf\"",
                "DeleteContainerKeyFile container_id: \"d0c1web\" delete_protection: true absolute_path: \"" + root +
                    "/etc/app.conf\""}));

  // The node's refusals keep their codes; nothing is stored.
  fail("CreateContainerKeyFile", kAgentNoPath);
  r = Call("POST", On("web", "/keyfiles"),
           {{"name", "web"}, {"container_id", "d0c1web"}, {"absolute_path", "/missing"}, {"delete_protection", true}});
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.text, R"({"code":1005001,"msg":"绝对路径不存在"})");
  // This also ends the refusal of key files, as only one method fails at a time.
  fail("CreateContainerProc", kAgentModuleFailed);
  r = Call("POST", On("web", "/procs"), {{"name", "web"}, {"container_id", "d0c1web"}, {"absolute_path", "/bin/a"}});
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.text, R"({"code":1005002,"msg":"安全接口返回错误"})");
  // The one file is the moved one; "/missing" was not added, and the refused process left its list
  // empty.
  EXPECT_EQ(Call("GET", On("web", "/keyfiles")).body["files"].size(), 1u);
  EXPECT_EQ(Call("GET", On("web", "/procs")).text, R"({"procs":[]})");

  // A deletion the node refuses still removes the row, and says so.
  fail("DeleteContainerKeyFile", kAgentModuleFailed);
  // Makes the count below stand for the deletion alone, which tries the node once and does not
  // repeat the call.
  agent_->ClearCalls();
  r = Call("DELETE", On("web", "/keyfiles/" + std::to_string(file)));
  EXPECT_EQ(r.text, R"({"code":1005002,"msg":"安全接口返回错误"})");
  EXPECT_EQ(AgentCalls().size(), 1u);
  // The row is gone even though the answer above was an error, so a caller must not take that
  // error to mean that the file is still listed.
  EXPECT_EQ(Call("GET", On("web", "/keyfiles")).text, R"({"files":[]})");
  // The path is free again.
  fail("", grpc::Status::OK);
  // Uses the very path of the deleted row. The same key file twice in one container is refused by
  // the database, so success shows that no row was left behind.
  r = Call(
      "POST", On("web", "/keyfiles"),
      {{"name", "web"}, {"container_id", "d0c1web"}, {"absolute_path", "/etc/new.conf"}, {"delete_protection", true}});
  EXPECT_EQ(r.status, 200) << r.text;

  // A process: the same road with its own calls.
  agent_->ClearCalls();
  // The same path was refused before; the agent now accepts it and nothing from the first try is
  // in the way.
  r = Call("POST", On("web", "/procs"), {{"name", "web"}, {"container_id", "d0c1web"}, {"absolute_path", "/bin/a"}});
  ASSERT_EQ(r.status, 200) << r.text;
  uint64_t proc = r.body.value("SecID", uint64_t{0});
  r = Call("DELETE", On("web", "/procs/" + std::to_string(proc)));
  EXPECT_EQ(r.text, kOk);
  // Both calls carry the path under the root, although the DELETE request itself holds only the
  // row's id.
  EXPECT_EQ(AgentCalls(), (std::vector<std::string>{
                              "CreateContainerProc container_id: \"d0c1web\" absolute_path: \"" + root + "/bin/a\"",
                              "DeleteContainerProc container_id: \"d0c1web\" absolute_path: \"" + root + "/bin/a\""}));
}

TEST_F(ContainerSettingsTest, SecurityModeReachesTheNodeOnlyWhileRunning) {
  for (const std::string name : {"web", "idle"}) {
    models::ContainerSecurityMode m;
    m.NodeID = node_;
    m.Name = name;
    // Matches the container rows of SetUp, where "idle" has no Docker id.
    m.ContainerID = name == "web" ? "d0c1web" : "";
    ASSERT_TRUE(m.Create(srv_->db()).Ok());
  }
  auto get = [&](const std::string& name) { return Call("GET", On(name, "/securitymode")).body; };
  // Reads the stored mode, changes the three switches and sends the whole object back, so that id,
  // node, name and Docker id in the body agree with the path, as the route demands.
  auto set = [&](const std::string& name, bool debug, bool procs, bool files) {
    ordered_json m = get(name);
    m["debug_mode_switch"] = debug;
    m["proc_list_switch"] = procs;
    m["key_file_switch"] = files;
    return Call("POST", On(name, "/securitymode/" + std::to_string(m.value("id", uint64_t{0}))), m);
  };
  agent_->ClearCalls();

  // Only the process-list switch changes: one call, carrying all three.
  EXPECT_EQ(set("web", false, true, false).text, kOk);
  EXPECT_EQ(AgentCalls(), std::vector<std::string>{"SetCriProcSecMode container_id: \"d0c1web\" cri_switch: 2 "
                                                   "proc_list_switch: true"});
  agent_->ClearCalls();
  // Compared with the step before, debug and key files change and the process list stays on. That
  // makes two calls and no SetCriProcSecMode, each carrying the complete new state.
  EXPECT_EQ(set("web", true, true, true).text, kOk);
  EXPECT_EQ(AgentCalls(), (std::vector<std::string>{
                              "SetCriSecMode container_id: \"d0c1web\" cri_switch: 4 proc_list_switch: true "
                              "key_file_switch: true",
                              "SetCriFileSecMode container_id: \"d0c1web\" cri_switch: 4 proc_list_switch: true "
                              "key_file_switch: true"}));
  auto stored = get("web");
  EXPECT_EQ(stored["debug_mode_switch"], true);
  EXPECT_EQ(stored["key_file_switch"], true);

  // A failure on the node leaves the row; any failure answers ServerError.
  agent_->SetScript([](const std::string&, const google::protobuf::Message&, google::protobuf::Message*) {
    // Refuses every method, and stays in place for the rest of the test.
    return kAgentModuleFailed;
  });
  // Only the debug switch differs from the stored mode. The key-file routes would pass on the
  // agent's 1005002, but this route answers with the general error.
  EXPECT_EQ(set("web", false, true, true).text, R"({"code":1000000,"msg":"服务内部错误"})");
  EXPECT_EQ(get("web")["debug_mode_switch"], true);

  // A container that does not run: stored for its next run, the node not
  // called.
  agent_->ClearCalls();
  // The agent still refuses everything, so a success here already means that the answer did not
  // depend on the node.
  EXPECT_EQ(set("idle", true, false, true).text, kOk);
  EXPECT_TRUE(AgentCalls().empty());
  EXPECT_EQ(get("idle")["debug_mode_switch"], true);
}

// The route needs a stored interface, whose address and bridge it sends along, and keeps the new
// value only if the agent reports success.
TEST_F(ContainerSettingsTest, AccessControlLeavesTheStatusAlone) {
  // Changed by the test and read on the agent's thread, so both sides hold mu.
  bool succeed = true;
  std::mutex mu;
  agent_->SetScript([&](const std::string& method, const google::protobuf::Message&, google::protobuf::Message* reply) {
    std::lock_guard lock(mu);
    // The result lies in the reply and not in the gRPC status, which stays OK even when `succeed`
    // is false. The server has to look at both.
    if (method == "EnableContainerNetworkAccess")
      static_cast<node_network_whitelist::EnableContainerNetworkAccessResponse*>(reply)->set_success(succeed);
    return grpc::Status::OK;
  });

  // There is no interface row for "web" yet, so the request fails before any is added below.
  auto r = Call("PUT", On("web", "/access_control"), {{"access_control", true}});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.text, R"({"code":1007030,"msg":"容器网络配置未找到"})");

  // The address and the bridge name set here must turn up in the agent's call as container_ip and
  // platform_bridge.
  models::ContainerNetwork net;
  net.NodeID = node_;
  net.ContainerName = "web";
  net.Name = "eth1";
  net.IP = "10.9.0.5";
  net.Netmask = "24";
  net.PlatformNetwork = "br-plat";
  ASSERT_TRUE(net.Create(srv_->db()).Ok());
  agent_->ClearCalls();

  EXPECT_EQ(Call("PUT", On("web", "/access_control"), {{"access_control", true}}).text, kOk);
  EXPECT_EQ(AgentCalls(), std::vector<std::string>{"EnableContainerNetworkAccess container_name: \"web\" "
                                                   "access_control: true container_ip: \"10.9.0.5\" "
                                                   "platform_bridge: \"br-plat\""});
  EXPECT_EQ(Column("access_control", web_), "1");
  // The switch reached the node, but the container's status is as SetUp stored it.
  EXPECT_EQ(Column("status", web_), "running");

  {
    // The block frees the mutex before the next request, whose handling by the agent takes it
    // again.
    std::lock_guard lock(mu);
    succeed = false;
  }
  r = Call("PUT", On("web", "/access_control"), {{"access_control", false}});
  EXPECT_EQ(r.text, R"({"code":1007042,"msg":"容器网络访问控制设置失败"})");
  // The agent reported no success, so the value from the accepted request stays, although the
  // refused one asked for false.
  EXPECT_EQ(Column("access_control", web_), "1");
}

}  // namespace
