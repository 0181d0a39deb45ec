// The audit trail inside one process: the router's real chain and audit
// steps over a private schema on MariaDB. Rows whose handlers need a node's
// agent or the registry are served by small stand-ins that change the
// tables as their real handlers do. The descriptions and the step's rules run in memory (the
// records are written before the reply then, so each case can look at once);
// one request per recorder kind goes over real HTTPS with the background
// pool, as the server runs.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/server/api/middleware/middleware.h"
#include "internal/server/router/router.h"
#include "internal/server/service/audit/recorder.h"
#include "internal/server/service/audit/resolver.h"
#include "internal/server/service/audit/writer.h"
#include "internal/server/service/auth/token.h"
#include "internal/server/service/service-common/backend/backend.h"
#include "pkg/http-common/user.h"
#include "pkg/logger/logger.h"
#include "pkg/response/response.h"
#include "pkg/storage/db/crud.h"
#include "pkg/storage/db/models/audit.h"
#include "pkg/storage/db/models/container.h"
#include "pkg/storage/db/models/cri.h"
#include "pkg/storage/db/models/image.h"
#include "pkg/storage/db/models/node.h"
#include "pkg/storage/db/models/setting.h"
#include "pkg/storage/db/models/template.h"
#include "pkg/storage/db/models/user.h"
#include "pkg/utils/task_pool.h"
#include "pkg/web/server.h"
#include "pkg/web/testing.h"
#include "tests/support/bcrypt.h"
#include "tests/support/https.h"
#include "tests/support/test_db.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace m = storage::db::models;
namespace audit = server::service::audit;
using server::router::Route;
using server::router::RouteGroup;

// Token signs with this key and the fixture puts the same key into the configuration, so the
// engines accept the tokens made here.
constexpr char kKey[] = "audit-test-key";
// The command-line requests carry a bcrypt hash of this code in X-Signature, never the code
// itself.
constexpr char kCliCode[] = "audit-cli-code";
using testsupport::Bcrypt;

// What a test reads back of a row.
struct Row {
  // Rows and many of the cases below fill this struct by position, so the order of the fields
  // matters: user, user id, description, object, object id, node id, result, detail.
  std::string user;
  uint64_t user_id = 0;
  std::string desc, object;
  uint64_t object_id = 0, node_id = 0;
  std::string result, detail;
};

class AuditTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    db_ = new testsupport::TestDB();
    cfg_.Token.SigningKey = kKey;
    cfg_.CliAccessCode = kCliCode;
    cfg_.Page = {10, 100};
    cfg_.Password.MinLength = 8;
    cfg_.Password.MaxLength = 32;
    cfg_.Password.Salt = "audit-test-salt";
    auto& db = DB();
    // These accounts get a password text that is no bcrypt hash, because their requests use tokens
    // from Token. Tests that need a working password create their users through the real handler.
    for (auto [name, role] : {std::pair{"admin", "admin"}, {"sec", "securitor"}, {"aud", "auditor"}, {"usr", "user"}}) {
      m::User u;
      u.Name = name;
      u.Passwd = "x";
      u.Role = role;
      u.Status = 1;
      ASSERT_TRUE(u.Create(db).Ok());
      ids_[name] = u.ID;
    }
    // The row must exist for its id to be known: a failed change of manualApprove is expected to
    // record setting_ as its object id.
    ASSERT_TRUE(m::Setting().Set(db, "manualApprove", true).Ok());
    m::Setting setting;
    ASSERT_TRUE(setting.GetByName(db, "manualApprove").Ok());
    setting_ = setting.ID;
    node_ = MakeNode("n1", "127.0.0.31");
    cli_node_ = MakeNode("cli-node", "192.0.2.10");  // the in-memory requests' peer
    // Two containers share the name "web" and differ by node. A recorded object id therefore shows
    // whether the node was taken into account when the name was looked up.
    container_ = MakeContainer("web", node_);
    cli_container_ = MakeContainer("web", cli_node_);
  }
  static void TearDownTestSuite() {
    delete db_;
    db_ = nullptr;
  }
  // Most checks compare the full contents of the table, so a record left by an earlier test would
  // break them.
  void SetUp() override { ASSERT_TRUE(DB().Exec("DELETE FROM audits", {}).Ok()); }

  static storage::db::DB& DB() { return db_->db(); }

  // Returns the new row's id. The check is an EXPECT because an ASSERT cannot be used in a
  // function that returns a value.
  static uint64_t MakeNode(const std::string& name, const std::string& ip) {
    m::Node n;
    n.Name = name;
    n.IP = ip;
    EXPECT_TRUE(n.Create(DB()).Ok());
    return n.ID;
  }
  static uint64_t MakeContainer(const std::string& name, uint64_t node) {
    m::Cri c;
    c.Name = name;
    c.NodeID = node;
    // The node's number keeps the container ids of the two "web" rows different, for example
    // "docker-web1" and "docker-web2".
    c.ContainerID = "docker-" + name + std::to_string(node);
    EXPECT_TRUE(c.Create(DB()).Ok());
    return c.ID;
  }

  // Both maps are read with at(), so a token for "bob" throws until DescriptionsByMethod has
  // created him and stored his id in ids_.
  static std::string Token(const std::string& who) {
    static const std::map<std::string, std::string> roles = {
        {"admin", "admin"}, {"sec", "securitor"}, {"aud", "auditor"}, {"usr", "user"}, {"bob", "user"}};
    return "Bearer " + *server::service::auth::Generate(kKey, utils::SystemNow(), who, ids_.at(who), roles.at(who), 1h);
  }

  // Stand-ins for the rows whose handlers would need a node's agent, the
  // registry or a metrics store, keyed by method and route pattern: the
  // audit step in front of them is what these tests look at.
  static std::map<std::string, web::Handler> StandIns() {
    // The handlers below capture this by copy, since they are called long after StandIns has
    // returned.
    auto ok = [](web::Context& c) { response::HttpResponse(c, errcode::Success); };
    // std::stoull throws on a parameter that is no number, so routes with this helper are sent
    // numeric ids by the tests.
    auto id = [](web::Context& c, const char* p) { return std::stoull(c.Param(p)); };
    std::map<std::string, web::Handler> s;
    s["DELETE /api/v1/nodes/:id"] = [=](web::Context& c) {
      m::Node n;
      // The row really is deleted here, so a record that still lists its fields must have been
      // prepared from what was read before the handler ran.
      n.ID = id(c, "id");
      (void)n.Delete(DB());
      ok(c);
    };
    s["DELETE /api/v1/nodes/:id/keyfiles/:file_id"] = [=](web::Context& c) {
      m::NodeFile f;
      f.ID = id(c, "file_id");
      (void)f.Delete(DB());
      ok(c);
    };
    s["DELETE /api/v1/images/:id"] = [=](web::Context& c) {
      m::Image img;
      img.ID = id(c, "id");
      (void)img.Delete(DB());
      ok(c);
    };
    s["POST /api/v1/containers/:name/nodes/:node_id/volumes"] = ok;
    s["PUT /api/v1/containers/:name/nodes/:node_id/volumes/:volume_id"] = [=](web::Context& c) {
      auto body = json::parse(*c.Body(), nullptr, false);
      m::ContainerVolume v;
      // The stored row is loaded first so that Update changes the size and keeps the name, node
      // and endpoint.
      v.ID = id(c, "volume_id");
      (void)v.GetByID(DB());
      // A body without a size stores 30. The over-the-cap test depends on this: its body holds
      // padding only, and "Size: 10 -> 30" can then come only from the stored row.
      v.Size = body.is_object() && body.contains("size") ? body["size"].get<int64_t>() : 30;
      (void)v.Update(DB());
      ok(c);
    };
    s["GET /api/v1/containers/:name/nodes/:node_id/volumes/:volume_id"] = [](web::Context& c) {
      c.JSON(200, json{{"volume_id", c.Param("volume_id")}});
    };
    s["POST /api/v1/containers/:name/clirun"] = ok;
    // The upload: the query says what became of it.
    s["POST /api/v1/images"] = [](web::Context& c) {
      m::Image img;
      img.Name = c.Header("X-Image-Metadata-Name");
      img.Version = c.Header("X-Image-Metadata-Version");
      // With outcome=approving the image row is created before the reply, so there is an image
      // waiting for approval whose id can be recorded. Any other upload gets a server error and
      // creates no row.
      if (c.Query("outcome") == "approving") {
        img.ApproveStatus = "approving";
        (void)img.Create(DB());
        return response::HttpResponse(c, errcode::Success);
      }
      response::HttpErrorResponse(c, errcode::ServerError.WithDetails("镜像签名校验失败"));
    };
    s["POST /api/v1/nodes/:id/backups/:backup_name/restore"] = [](web::Context& c) {
      // The query parameter chooses the outcome, so one route serves both the successful and the
      // failed restore case.
      if (c.Query("fail") == "1") return response::HttpResponse(c, errcode::ServerError);
      response::HttpResponse(c, errcode::Success);
    };
    s["GET /api/v1/metrics/container/query_range"] = [](web::Context& c) { c.JSON(200, json::object()); };
    s["GET /api/v1/metrics/system/query_range"] = [](web::Context& c) { c.JSON(200, json::object()); };
    return s;
  }

  // The router as the server builds it, with the stand-ins in place of
  // the rows that need a node or the registry.
  static web::EnginePtr Engine(utils::TaskPool* background = nullptr, bool ignore_get = false) {
    // The engine keeps a pointer to its configuration, so the configurations are static and
    // outlive it. A std::map does not move its elements when another is added, so the engine with
    // ignore_get off stays valid when one with it on is built.
    static std::map<bool, config::ServerConfig> cfgs;
    cfgs[ignore_get] = cfg_;
    cfgs[ignore_get].Audit.IgnoreGetMethod = ignore_get;
    server::api::Deps deps;
    deps.db = &DB();
    deps.config = &cfgs[ignore_get];
    deps.background = background;
    // The shift is read at each call, so a test can move the time of an engine that is already
    // built.
    deps.clock = [] { return utils::SystemNow() + clock_shift_; };
    // The account check passes for each id, which leaves the token's signature and role to decide
    // who is let in.
    deps.user_check = [](uint64_t) { return errcode::Status::OK(); };
    // The database, configuration, background pool and clock are set above because AuditSteps is
    // given deps at this point.
    deps.audit = server::api::middleware::AuditSteps(deps);
    http_common::RegisterCustomValidator();
    auto handlers = server::router::NewHandlers(deps);
    auto stand_ins = StandIns();
    auto e = server::router::BuildEngine(deps, [&](const RouteGroup& g, const Route& r) -> web::HandlersChain {
      std::string key = std::string(r.method) + " /api/v1" + std::string(g.path) + std::string(r.path);
      web::Handler h;
      if (auto it = stand_ins.find(key); it != stand_ins.end())
        h = it->second;
      else if (r.handler.bind)
        h = r.handler.bind(handlers);
      else
        return {};
      // The audit step must come before the handler: it needs the old state of a row that the
      // handler is about to change or delete. Routes that are not audited get the handler alone.
      web::HandlersChain steps;
      if (r.audit.Audited()) steps.push_back(deps.audit(r.audit));
      steps.push_back(std::move(h));
      return steps;
    });
    EXPECT_TRUE(e.Ok()) << e.Message();
    return *e;
  }

  // Serves the request in memory without a socket. An empty `who` sends no Authorization header,
  // and a non-empty body is announced as JSON.
  static web::TestReply Send(const web::Engine& e, const std::string& method, const std::string& target,
                             const std::string& who, const std::string& body = "", web::HeaderList headers = {}) {
    if (!who.empty()) headers.emplace_back("Authorization", Token(who));
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    return web::ServeForTest(e, {.method = method, .target = target, .headers = headers, .body = body});
  }

  // Ordering by id gives the rows in the order they were inserted, which the cases with several
  // rows rely on. If the read fails, the test is marked failed and the result is empty.
  static std::vector<Row> Rows() {
    auto rows = storage::db::Find<m::Audit>(DB(), storage::db::Statement::Of<m::Audit>().Order("`id`"));
    EXPECT_TRUE(rows.Ok()) << rows.Message();
    std::vector<Row> out;
    if (!rows) return out;
    for (const auto& a : *rows)
      out.push_back({a.UserName, a.UserID, a.EventDesc, a.ObjectName, a.ObjectID, a.NodeID, a.Result, a.ResultDetail});
    return out;
  }

  // Waits for the background writes of `n` rows.
  static std::vector<Row> AwaitRows(size_t n) {
    // After ten seconds this returns whatever is there, so callers check the size before they
    // index. More than `n` rows are returned as well, which lets a surplus record be noticed.
    auto until = std::chrono::steady_clock::now() + 10s;
    std::vector<Row> rows;
    while ((rows = Rows()).size() < n && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
    return rows;
  }

  static inline testsupport::TestDB* db_ = nullptr;
  static inline std::chrono::seconds clock_shift_{0};  // the engines' clock runs this far ahead
  static inline config::ServerConfig cfg_;
  static inline std::map<std::string, uint64_t> ids_;
  static inline uint64_t setting_ = 0;
  static inline uint64_t node_ = 0, cli_node_ = 0, container_ = 0, cli_container_ = 0;
};

// Each case: a request, then the rows it leaves, the description first.
TEST_F(AuditTest, DescriptionsByMethod) {
  // Without a background pool the records are in the table when Send returns, so the loop below
  // can read them without waiting.
  auto e = Engine();
  auto& db = DB();
  auto admin = ids_.at("admin");
  // Accounts made through the real handler, so that their passwords work.
  ASSERT_EQ(
      Send(*e, "POST", "/api/v1/users", "admin", R"({"name":"bob","password":"Pw-secret-123","desc":"old"})").status,
      200);
  ASSERT_EQ(Send(*e, "POST", "/api/v1/users", "admin", R"({"name":"carl","password":"Pw-secret-124"})").status, 200);
  ASSERT_EQ(Send(*e, "POST", "/api/v1/users", "admin", R"({"name":"dora","password":"Pw-secret-125"})").status, 200);
  // The handler chose the ids, so they are read back. Storing them in ids_ also makes Token("bob")
  // work for the password case.
  for (const char* name : {"bob", "carl", "dora"}) {
    m::User u;
    u.Name = name;
    ASSERT_TRUE(u.GetByUserName(db).Ok());
    ids_[name] = u.ID;
  }
  auto bob = ids_.at("bob"), carl = ids_.at("carl"), dora = ids_.at("dora");
  m::ContainerVolume vol;
  vol.NodeID = node_;
  vol.ContainerName = "web";
  vol.Name = "data";
  vol.Desc = "d";
  vol.Size = 10;
  vol.Endpoint = "/mnt";
  ASSERT_TRUE(vol.Create(db).Ok());
  m::NodeFile file;
  file.NodeID = node_;
  file.AbsolutePath = "/etc/k";
  // Set to true so that the deletion's text shows one flag that differs from the others:
  // DeleteProtection is true while Locked and ModifyProtection are false.
  file.DeleteProtection = true;
  ASSERT_TRUE(file.Create(db).Ok());
  m::Image img;
  img.Name = "nginx";
  img.Version = "1.2";
  img.ApproveStatus = "finished";
  ASSERT_TRUE(img.Create(db).Ok());
  uint64_t doomed = MakeNode("n2", "127.0.0.32");
  // Puts the size back to 10, so the volume case finds the "10 -> 20" it expects however the row
  // was left.
  auto reset_volume = [&] { ASSERT_TRUE(db.Exec("UPDATE container_volumes SET size = 10", {}).Ok()); };
  std::string n = std::to_string(node_), v = std::to_string(vol.ID);

  // The order of the cases counts. The second sends the same description as the first and must
  // find "new" already stored, which is why it expects empty brackets. The deletions remove carl,
  // dora, the key file and node n2, so no later case may need them.
  struct Case {
    std::string name, method, target, who, body;
    web::HeaderList headers;
    std::vector<Row> want;
    std::function<void()> before = nullptr;
  } cases[] = {
      {"update lists what changed",
       "PUT",
       "/api/v1/users/desc",
       "admin",
       json{{"id", bob}, {"desc", "new"}}.dump(),
       {},
       {{"admin", admin, "更新用户描述: [Desc: old -> new]", "bob", bob, 0, "成功", ""}}},
      {"update without a change keeps the brackets",
       "PUT",
       "/api/v1/users/desc",
       "admin",
       json{{"id", bob}, {"desc", "new"}}.dump(),
       {},
       {{"admin", admin, "更新用户描述: []", "bob", bob, 0, "成功", ""}}},
      {"a password change shows no digest and no time",
       "PUT",
       "/api/v1/users/passwd",
       "bob",
       json{{"id", bob}, {"old_passwd", "Pw-secret-123"}, {"new_passwd", "Pw-secret-456"}}.dump(),
       {},
       {{"bob", bob, "修改密码: []", "bob", bob, 0, "成功", ""}}},
      {"row fields named by the tag come first",
       "PUT",
       "/api/v1/containers/web/nodes/" + n + "/volumes/" + v,
       "admin",
       R"({"size": 20})",
       {},
       {{"admin", admin, "更新容器存储: [Name: data; Size: 10 -> 20]", "web", container_, node_, "成功", ""}},
       reset_volume},
      {"a deletion of many writes one row each",
       "DELETE",
       "/api/v1/users",
       "admin",
       json{{"ids", {carl, dora}}}.dump(),
       {},
       {{"admin", admin, "删除用户", "carl", carl, 0, "成功", ""},
        {"admin", admin, "删除用户", "dora", dora, 0, "成功", ""}}},
      {"a deletion lists the old row",
       "DELETE",
       "/api/v1/nodes/" + n + "/keyfiles/" + std::to_string(file.ID),
       "admin",
       "",
       {},
       {{"admin", admin,
         "删除节点关键文件: [NodeID: " + n +
             "; AbsolutePath: /etc/k; Locked: false; DeleteProtection: true; ModifyProtection: false]",
         "n1", node_, node_, "成功", ""}}},
      {"a node deleted by its path id",
       "DELETE",
       "/api/v1/nodes/" + std::to_string(doomed),
       "admin",
       "",
       {},
       {{"admin", admin,
         "删除节点: [Name: n2; Description: ; IP: 127.0.0.32; CPUThreshold: 0; MemoryThreshold: 0; DiskThreshold: 0; "
         "MaxContainer: 0; Status: false]",
         "n2", doomed, doomed, "成功", ""}}},
      {"a view of a sub-object names it",
       "GET",
       "/api/v1/containers/web/nodes/" + n + "/volumes/" + v,
       "usr",
       "",
       {},
       {{"usr", ids_.at("usr"), "查看容器存储: [data]", "web", container_, node_, "成功", ""}}},
      {"a list view is one plain record",
       "GET",
       "/api/v1/users?page=1",
       "admin",
       "",
       {},
       {{"admin", admin, "查看用户列表", "用户列表", 0, 0, "成功", ""}}},
      {"a creation lists its request keys",
       "POST",
       "/api/v1/containers/web/nodes/" + n + "/volumes",
       "admin",
       R"({"volume_name":"logs","size":20,"endpoint":"/var/log"})",
       {},
       {{"admin", admin, "创建容器存储: [Name: logs; Size: 20; Endpoint: /var/log]", "web", container_, node_, "成功",
         ""}}},
      {"a creation without its keys keeps the plain text",
       "POST",
       "/api/v1/containers/web/nodes/" + n + "/volumes",
       "admin",
       "{}",
       {},
       {{"admin", admin, "创建容器存储", "web", container_, node_, "成功", ""}}},
      {"a login names the user it tried",
       "POST",
       "/api/v1/users/login",
       "",
       R"({"name":"bob","password":"wrong-pass","captcha_key":"k","answer":"1,1"})",
       {},
       {{"bob", bob, "登录", "bob", bob, 0, "失败", ""}}},
      {"a login of nobody has user id 0",
       "POST",
       "/api/v1/users/login",
       "",
       R"({"name":"ghost","password":"wrong-pass","captcha_key":"k","answer":"1,1"})",
       {},
       {{"ghost", 0, "登录", "ghost", 0, 0, "失败", ""}}},
      {"a signed command-line request",
       "POST",
       "/api/v1/containers/web/clirun",
       "",
       "",
       {{"X-Signature", Bcrypt(kCliCode)}},
       {{"zelqocmd", 999999999, "Cli启动容器", "web", cli_container_, cli_node_, "成功", ""}}},
  };
  // The table is emptied before each case, so the rows read afterwards belong to that one request.
  // The sizes are asserted before want is indexed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(db.Exec("DELETE FROM audits", {}).Ok());
    if (c.before) c.before();
    Send(*e, c.method, c.target, c.who, c.body, c.headers);
    auto rows = Rows();
    ASSERT_EQ(rows.size(), c.want.size());
    for (size_t i = 0; i < rows.size(); ++i) {
      const Row& got = rows[i];
      const Row& want = c.want[i];
      EXPECT_EQ(got.desc, want.desc);
      EXPECT_EQ(std::tie(got.user, got.user_id, got.object, got.object_id, got.node_id, got.result),
                std::tie(want.user, want.user_id, want.object, want.object_id, want.node_id, want.result));
      // An empty detail in a case means that it is not compared.
      if (!want.detail.empty()) EXPECT_EQ(got.detail, want.detail);
    }
  }
  // No row anywhere holds a password or its digest.
  auto all = DB().Query("SELECT COUNT(*) FROM audits WHERE event_desc LIKE '%pass%' OR event_desc LIKE '%Passw%'", {});
  ASSERT_TRUE(all.Ok());
  EXPECT_EQ(all->rows[0][0].Text(), "0");
}

// An update's description against the row as stored afterwards, whether
// the recorder builds the new row from the request's text or reads it again
// (no text given, a refused update): it names exactly the stored change.
TEST_F(AuditTest, AnUpdateDescribesTheStoredChange) {
  auto e = Engine();
  auto& db = DB();
  ASSERT_EQ(
      Send(*e, "POST", "/api/v1/users", "admin", R"({"name":"erin","password":"Pw-secret-125","desc":"first"})").status,
      200);
  m::User erin;
  erin.Name = "erin";
  ASSERT_TRUE(erin.GetByUserName(db).Ok());
  // Reads the description even when the user is marked as deleted; the last case needs that, as it
  // deletes the user before sending its request.
  auto stored = [&] {
    m::User u;
    u.ID = erin.ID;
    EXPECT_TRUE(u.GetByIdWithDeleted(db).Ok());
    return u.Desc;
  };
  const json id = erin.ID;
  // Each case starts from the text the one before it left. After "back" is stored, the request
  // without a text stores an empty one, and the record must read "[Desc: back -> ]".
  struct Case {
    const char* name;
    json body;
    bool succeeds;
    std::string object = "erin";
    std::function<void()> before = nullptr;
  } cases[] = {
      {"spaces, other scripts and a quote", {{"id", id}, {"desc", "  night 夜班 \"shift\"  "}}, true},
      {"the same text again", {{"id", id}, {"desc", "  night 夜班 \"shift\"  "}}, true},
      {"an empty text", {{"id", id}, {"desc", ""}}, true},
      {"a text again", {{"id", id}, {"desc", "back"}}, true},
      {"no text: the handler stores an empty one", {{"id", id}}, true},
      {"a name in the body names the record", {{"id", id}, {"desc", "named"}, {"name", "someone"}}, true, "someone"},
      {"too long a text is refused", {{"id", id}, {"desc", std::string(256, 'x')}}, false},
      {"a deleted user is refused",
       {{"id", id}, {"desc", "late"}},
       false,
       "erin",
       [&] { ASSERT_TRUE(db.Exec("UPDATE users SET deleted_at = NOW() WHERE id = ?", {erin.ID}).Ok()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(db.Exec("DELETE FROM audits", {}).Ok());
    if (c.before) c.before();
    // The description is read from the table on both sides of the request and the expected text is
    // built from these two values. What the request asked for plays no part, so a refused update
    // must give empty brackets.
    std::string before = stored();
    auto reply = Send(*e, "PUT", "/api/v1/users/desc", "admin", c.body.dump());
    std::string after = stored();
    auto rows = Rows();
    ASSERT_EQ(rows.size(), 1u);
    // A reply without a code counts as a failure through the default of -1.
    EXPECT_EQ(json::parse(reply.body).value("code", -1) == 0, c.succeeds) << reply.body;
    // The recorded result is checked against the reply's HTTP status, separately from the code in
    // its body.
    EXPECT_EQ(rows[0].result, reply.status == 200 ? "成功" : "失败");
    EXPECT_EQ(rows[0].desc,
              before == after ? "更新用户描述: []" : "更新用户描述: [Desc: " + before + " -> " + after + "]");
    EXPECT_EQ(rows[0].object, c.object);
    EXPECT_EQ(rows[0].object_id, erin.ID);
  }
  // A user that never existed has no row to describe: nothing is recorded.
  ASSERT_TRUE(db.Exec("DELETE FROM audits", {}).Ok());
  // No user has an id this far above the last one created. The missing object suppresses the
  // record, although the request itself passes the token and role checks.
  Send(*e, "PUT", "/api/v1/users/desc", "admin", json{{"id", erin.ID + 1000}, {"desc", "x"}}.dump());
  EXPECT_EQ(Rows().size(), 0u);
}

TEST_F(AuditTest, AnImageDeletedByItsPathIDIsRecordedWithItsName) {
  auto e = Engine();
  m::Image img;
  img.Name = "redis";
  img.Version = "7";
  img.ApproveStatus = "finished";
  ASSERT_TRUE(img.Create(DB()).Ok());
  EXPECT_EQ(Send(*e, "DELETE", "/api/v1/images/" + std::to_string(img.ID), "admin").status, 200);
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  // An image is named by its name and version joined with a colon.
  EXPECT_EQ(rows[0].object, "redis:7");
  EXPECT_EQ(rows[0].object_id, img.ID);
  // Only the start of the text is compared; it is enough to show that the deleted row's fields
  // were listed.
  EXPECT_TRUE(rows[0].desc.starts_with("删除镜像: [Name: redis; ")) << rows[0].desc;
}

// The step's own rules: which requests it records at all.
TEST_F(AuditTest, WhatTheStepRecords) {
  auto e = Engine();
  // Differs from the first engine in IgnoreGetMethod alone. Both stay in use in the table below,
  // each with its own configuration.
  auto ignoring = Engine(nullptr, true);
  // The polling DELETE needs a real key file: with an existing object, the missing row can be put
  // down to the polling parameter.
  m::NodeFile file;
  file.NodeID = node_;
  file.AbsolutePath = "/etc/polled";
  ASSERT_TRUE(file.Create(DB()).Ok());
  std::string keyfile = "/api/v1/nodes/" + std::to_string(node_) + "/keyfiles/" + std::to_string(file.ID);
  // Each case gives the status and the number of rows. The parameter is compared exactly, so
  // "true" suppresses the record and "TRUE" does not, whatever the method. The refused token and
  // role never reach the audit step, while the bad id and the JSON array do reach a handler that
  // answers 400.
  struct Case {
    const char* name;
    const web::Engine* engine;
    std::string method, target, who, body;
    int status;
    size_t rows;
  } cases[] = {
      {"IgnoreGetMethod skips a GET", ignoring.get(), "GET", "/api/v1/users", "admin", "", 200, 0},
      {"IgnoreGetMethod records a PUT", ignoring.get(), "PUT", "/api/v1/users/desc", "admin",
       json{{"id", ids_.at("usr")}, {"desc", "d"}}.dump(), 200, 1},
      {"without it a GET is recorded", e.get(), "GET", "/api/v1/users", "admin", "", 200, 1},
      {"a polling GET is not recorded", e.get(), "GET", "/api/v1/users?polling=true", "admin", "", 200, 0},
      {"polling in capitals is", e.get(), "GET", "/api/v1/users?polling=TRUE", "admin", "", 200, 1},
      {"the first polling value decides", e.get(), "GET", "/api/v1/users?polling=false&polling=true", "admin", "", 200,
       1},
      {"a polling DELETE is not recorded either", e.get(), "DELETE", keyfile + "?polling=true", "admin", "", 200, 0},
      {"a PUT polling in capitals is", e.get(), "PUT", "/api/v1/users/desc?polling=TRUE", "admin",
       json{{"id", ids_.at("usr")}, {"desc", "d"}}.dump(), 200, 1},
      {"a refused token leaves nothing", e.get(), "PUT", "/api/v1/users/desc", "", R"({"id":1,"desc":"x"})", 401, 0},
      {"a refused role leaves nothing", e.get(), "PUT", "/api/v1/users/desc", "aud", R"({"id":1,"desc":"x"})", 403, 0},
      {"an id that is no number leaves the reply as it was", e.get(), "GET", "/api/v1/users/abc", "admin", "", 400, 0},
      {"a JSON array is served but not recorded", e.get(), "PUT", "/api/v1/users/desc", "admin", "[1,2]", 400, 0},
  };
  // The status is checked along with the rows, because a request that failed for some other reason
  // would leave no row either.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(DB().Exec("DELETE FROM audits", {}).Ok());
    EXPECT_EQ(Send(*c.engine, c.method, c.target, c.who, c.body).status, c.status);
    EXPECT_EQ(Rows().size(), c.rows);
  }
}

// A body over the cap still names the object of the change, wherever the
// route names it, but its values are not listed: the row says so. No
// audited change acts without its row.
TEST_F(AuditTest, ABodyOverTheCapIsRecordedWithAMark) {
  auto e = Engine();
  m::ContainerVolume vol;
  vol.NodeID = node_;
  vol.ContainerName = "web";
  vol.Name = "big";
  vol.Size = 10;
  vol.Endpoint = "/big";
  ASSERT_TRUE(vol.Create(DB()).Ok());
  // Written through the model because this user only needs to be deleted, so the password text
  // does not have to work.
  m::User doomed;
  doomed.Name = "doomed";
  doomed.Passwd = "x";
  doomed.Role = "user";
  doomed.Status = 1;
  ASSERT_TRUE(doomed.Create(DB()).Ok());
  // The padding alone is as long as the captured limit, so the JSON around it takes each body
  // over.
  const std::string pad = std::string(audit::kMaxCapturedBytes, 'x');
  auto padded = [&pad](json body) {
    body["pad"] = pad;
    return body.dump();
  };
  const std::string n = std::to_string(node_);
  // This text is appended to the description, after the brackets if there are any.
  const std::string mark = " [请求体超过1MiB，未记录]";
  // An empty description means that its exact text is left open; the mark at its end is checked in
  // each case.
  struct Case {
    const char* name;
    std::string method, target, body;
    std::vector<Row> want;  // desc, object, object id
  } cases[] = {
      {"the object in the path",
       "PUT",
       "/api/v1/containers/web/nodes/" + n + "/volumes/" + std::to_string(vol.ID),
       padded(json::object()),
       {{.desc = "更新容器存储: [Name: big; Size: 10 -> 30]" + mark, .object = "web", .object_id = container_}}},
      {"the object in the body",
       "PUT",
       "/api/v1/users/status",
       padded({{"id", ids_.at("usr")}, {"status", 1}}),
       {{.desc = "", .object = "usr", .object_id = ids_.at("usr")}}},
      {"objects listed in the body",
       "DELETE",
       "/api/v1/users",
       padded({{"ids", {doomed.ID}}}),
       {{.desc = "", .object = "doomed", .object_id = doomed.ID}}},
      {"a creation's values are not listed",
       "POST",
       "/api/v1/containers/web/nodes/" + n + "/volumes",
       padded({{"volume_name", "logs"}, {"size", 20}, {"endpoint", "/var/log"}}),
       {{.desc = "创建容器存储" + mark, .object = "web", .object_id = container_}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(DB().Exec("DELETE FROM audits", {}).Ok());
    // The handler must get the whole body even though the record does not: the user's status
    // change and the deletion read their ids from it and still have to answer 200.
    auto r = Send(*e, c.method, c.target, "admin", c.body);
    EXPECT_EQ(r.status, 200) << r.body;
    auto rows = Rows();
    ASSERT_EQ(rows.size(), c.want.size());
    for (size_t i = 0; i < rows.size(); ++i) {
      if (!c.want[i].desc.empty()) EXPECT_EQ(rows[i].desc, c.want[i].desc);
      // Even a creation, whose values would come from the body, keeps its plain text in front of
      // the mark.
      EXPECT_TRUE(rows[i].desc.ends_with(mark)) << rows[i].desc;
      EXPECT_EQ(rows[i].object, c.want[i].object);
      EXPECT_EQ(rows[i].object_id, c.want[i].object_id);
    }
  }
}

// The command-line routes need the signature, not a token: a request
// without a valid one is refused before its audit step records anything (so
// no row names a user the caller chose), and an address that keeps failing
// is refused without hashing.
TEST_F(AuditTest, CommandLineRequestsWithoutAValidSignatureLeaveNoRow) {
  auto e = Engine();
  const std::string good = Bcrypt(kCliCode);
  // A bcrypt text is 60 characters long; this makes sure the helper gave a full hash before the
  // cases depend on it.
  ASSERT_EQ(good.size(), 60u);
  const std::string guesser = "198.51.100.7";
  // The cases have to run in this order. The first five failures are each answered 401; the sixth
  // request is then refused with 429, and so is the seventh, although its signature is right.
  struct Case {
    const char* name;
    std::string signature, from, body;
    int status;
    size_t rows;
  } cases[] = {
      {"no signature, a user named in the body", "", guesser, R"({"name":"admin"})", 401, 0},
      {"not a bcrypt text", "$2a$10$abc", guesser, "", 401, 0},
      {"another code's hash", Bcrypt("other"), guesser, "", 401, 0},
      {"a fourth failure", "x", guesser, "", 401, 0},
      {"a fifth failure", "x", guesser, "", 401, 0},
      {"then the address is refused unhashed", "x", guesser, "", 429, 0},
      {"even with the right signature", good, guesser, "", 429, 0},
      {"another address is checked as before", good, "192.0.2.10", "", 200, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(DB().Exec("DELETE FROM audits", {}).Ok());
    web::HeaderList headers;
    if (!c.signature.empty()) headers.emplace_back("X-Signature", c.signature);
    if (!c.body.empty()) headers.emplace_back("Content-Type", "application/json");
    // Sent directly and not through Send, which has no way to choose the peer's address.
    auto r = web::ServeForTest(*e, {.method = "POST",
                                    .target = "/api/v1/containers/web/clirun",
                                    .headers = headers,
                                    .body = c.body,
                                    .remote_ip = c.from});
    EXPECT_EQ(r.status, c.status) << r.body;
    auto rows = Rows();
    ASSERT_EQ(rows.size(), c.rows);
    // The recorded user is the fixed command-line name and is not taken from the request.
    if (!rows.empty()) EXPECT_EQ(rows[0].user, "zelqocmd");
  }
}

// One request of each recorder kind, and a request of each role, over
// HTTPS with the background pool.
TEST_F(AuditTest, EachRecorderOverHttps) {
  // Declared before the server whose engine uses it, so it is destroyed after that server.
  utils::TaskPool pool("audit-test", 2, 100);
  // The certificate and key files lie in this directory, so it has to live as long as the server
  // and the client that read them.
  testsupport::TempDir dir;
  auto cert = testsupport::MakeTestCert(dir);
  web::ServerOptions opts;
  opts.host = "127.0.0.1";
  // Port 0 lets the system choose a free port, which srv.Port() then reports to the client.
  opts.port = "0";
  opts.cert_file = cert.cert;
  opts.key_file = cert.key;
  opts.workers = 4;
  web::Server srv(Engine(&pool), opts);
  ASSERT_TRUE(srv.Start().Ok());
  testsupport::HttpsClient client(srv.Port(), cert.cert);
  // Headers are taken by value, so adding the token and content type does not change the case. The
  // image uploads have no body and bring their own content type.
  auto call = [&](const std::string& method, const std::string& path, const std::string& who,
                  const std::string& body = "", std::vector<std::string> headers = {}) {
    if (!who.empty()) headers.push_back("Authorization: " + Token(who));
    if (!body.empty()) headers.push_back("Content-Type: application/json");
    return client.Do({.method = method, .path = path, .headers = headers, .body = body, .has_body = !body.empty()});
  };
  std::string n = std::to_string(node_);
  // An empty description in `want` is not compared. The object id of the image waiting for
  // approval is not known before the request, so the loop looks it up and ignores the one written
  // in the case.
  struct Case {
    const char* name;
    std::function<void()> before;
    std::string method, path, who, body;
    std::vector<std::string> headers;
    Row want;
  } cases[] = {
      {"generic, by the admin",
       nullptr,
       "PUT",
       "/api/v1/users/desc",
       "admin",
       json{{"id", ids_.at("usr")}, {"desc", "https"}}.dump(),
       {},
       {"admin", ids_.at("admin"), "", "usr", ids_.at("usr"), 0, "成功", ""}},
      {"generic failure, by the securitor",
       nullptr,
       "PUT",
       "/api/v1/settings/manualApprove",
       "sec",
       R"({"value":"maybe"})",
       {},
       {"sec", ids_.at("sec"), "修改配置: []", "manualApprove", setting_, 0, "失败", "入参错误"}},
      {"generic list, by the auditor",
       nullptr,
       "GET",
       "/api/v1/audits",
       "aud",
       "",
       {},
       {"aud", ids_.at("aud"), "获取审计日志列表", "日志列表", 0, 0, "成功", ""}},
      {"image waiting for approval",
       [] { ASSERT_TRUE(m::Setting().Set(DB(), "manualApprove", true).Ok()); },
       "POST",
       "/api/v1/images?outcome=approving",
       "usr",
       "",
       {"X-Image-Metadata-Name: nginx", "X-Image-Metadata-Version: 2.0", "Content-Type: application/octet-stream"},
       {"usr", ids_.at("usr"), "上传镜像", "nginx:2.0", 1, 0, "成功", ""}},
      {"image upload that failed without approval",
       [] { ASSERT_TRUE(m::Setting().Set(DB(), "manualApprove", false).Ok()); },
       "POST",
       "/api/v1/images",
       "usr",
       "",
       {"X-Image-Metadata-Name: nginx", "X-Image-Metadata-Version: 3.0", "Content-Type: application/octet-stream"},
       {"usr", ids_.at("usr"), "上传镜像", "nginx:3.0", 0, 0, "失败", "服务内部错误"}},
      {"restore from a backup",
       nullptr,
       "POST",
       "/api/v1/nodes/" + n + "/backups/b1/restore",
       "admin",
       R"({"backup_path":"/bk","backup_name":"b1"})",
       {},
       {"admin", ids_.at("admin"), "恢复容器", "b1", 0, 0, "成功",
        "node_id:" + n + " backup_path:/bk backup_name:b1  "}},
      {"failed restore",
       nullptr,
       "POST",
       "/api/v1/nodes/" + n + "/backups/b1/restore?fail=1",
       "admin",
       R"({"backup_path":"/bk","backup_name":"b1"})",
       {},
       {"admin", ids_.at("admin"), "恢复容器", "b1", 0, 0, "失败", "服务内部错误"}},
      {"container metrics, by a user",
       nullptr,
       "GET",
       "/api/v1/metrics/container/query_range?node_id=" + n + "&container_name=web",
       "usr",
       "",
       {},
       {"usr", ids_.at("usr"), "查看容器监控", "web", 0, 0, "成功", ""}},
      {"node metrics",
       nullptr,
       "GET",
       "/api/v1/metrics/system/query_range?node_id=" + n,
       "usr",
       "",
       {},
       {"usr", ids_.at("usr"), "查看节点监控", "127.0.0.31", 0, 0, "成功", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(DB().Exec("DELETE FROM audits", {}).Ok());
    // The image cases set manualApprove themselves, because the setting decides how an upload is
    // recorded and would otherwise depend on earlier cases.
    if (c.before) c.before();
    auto r = call(c.method, c.path, c.who, c.body, c.headers);
    ASSERT_EQ(r.error, "");
    // The reply can arrive before the row does, so the row is waited for.
    auto rows = AwaitRows(1);
    ASSERT_EQ(rows.size(), 1u) << r.status << " " << r.body;
    const Row& got = rows[0];
    EXPECT_EQ(std::tie(got.user, got.user_id, got.object, got.result, got.detail),
              std::tie(c.want.user, c.want.user_id, c.want.object, c.want.result, c.want.detail));
    if (!c.want.desc.empty()) EXPECT_EQ(got.desc, c.want.desc);
    if (std::string(c.name) == "image waiting for approval") {
      m::Image img;
      img.Name = "nginx";
      img.Version = "2.0";
      // The upload created this row, so its id is found by name and version. The failed upload
      // created none and must record object id 0.
      ASSERT_TRUE(img.GetApproveImageByNameAndVersion(DB()).Ok());
      EXPECT_EQ(got.object_id, img.ID);
    } else {
      EXPECT_EQ(got.object_id, c.want.object_id);
    }
  }
  // A metric view without its node is served and not recorded.
  ASSERT_TRUE(DB().Exec("DELETE FROM audits", {}).Ok());
  // Without a node_id there is no object to name. The request must still be answered 200, so the
  // lack of a record does not disturb the reply.
  EXPECT_EQ(call("GET", "/api/v1/metrics/system/query_range", "usr").status, 200);
  pool.Shutdown();
  EXPECT_TRUE(Rows().empty());
  EXPECT_TRUE(srv.Shutdown(5s).Ok());
}

// A request refused for a text that no row can hold (bytes that are not
// UTF-8, a character beyond the Basic Multilingual Plane) is answered
// InvalidParams naming the field before any work, and still leaves its
// row, written by the writer as the server writes it, with U+FFFD in place
// of that text.
TEST_F(AuditTest, TextsNoRowCanHoldAreRefusedAndStillRecorded) {
  utils::TaskPool pool("audit-test", 2, 100);
  auto e = Engine(&pool);
  // The three UTF-8 bytes of U+FFFD, the replacement character.
  const std::string fffd = "\xEF\xBF\xBD";
  std::string n = std::to_string(node_);
  // The bytes C0 and AF are each invalid in UTF-8, so "%c0%af" is recorded as two replacement
  // characters. "%F0%9F%98%80" is one valid character beyond the plane and becomes a single one.
  struct Case {
    const char* name;
    std::string method, target, who, body;
    std::string detail;  // of the refusal; empty: the handler's own answer
    Row want;            // user, object, result and detail; the description when given
  } cases[] = {
      {"a container name of an overlong slash",
       "POST",
       "/api/v1/containers/%c0%af/nodes/" + n + "/envs",
       "admin",
       R"({"key":"k","value":"v"})",
       "path parameter name is not valid UTF-8",
       {.user = "admin", .object = fffd + fffd, .result = "失败", .detail = "入参错误"}},
      {"a backup name of an overlong slash",
       "POST",
       "/api/v1/nodes/" + n + "/backups/%c0%af/restore",
       "admin",
       R"({"backup_path":"/bk","backup_name":"b1"})",
       "path parameter backup_name is not valid UTF-8",
       {.user = "admin", .object = fffd + fffd, .result = "失败", .detail = "入参错误"}},
      {"a container name beyond the plane",
       "POST",
       "/api/v1/containers/%F0%9F%98%80/nodes/" + n + "/envs",
       "admin",
       R"({"key":"k","value":"v"})",
       "path parameter name holds a character outside the Basic Multilingual Plane",
       {.user = "admin", .object = fffd, .result = "失败", .detail = "入参错误"}},
      {"a body text",
       "POST",
       "/api/v1/containers/web/nodes/" + n + "/envs",
       "admin",
       "{\"key\":\"k\xFF\",\"value\":\"v\"}",
       "json: field key is not valid UTF-8",
       {.user = "admin",
        .desc = "创建容器环境变量: [key: k" + fffd + "]",
        .object = "web",
        .result = "失败",
        .detail = "入参错误"}},
      // The step looks the user up by a name the database cannot compare:
      // it names no one, as an unknown name does.
      {"a login by a name beyond the plane",
       "POST",
       "/api/v1/users/login",
       "",
       R"({"name":"\ud83d\ude00","password":"Pw-secret-1"})",
       "",
       {.user = fffd, .object = fffd, .result = "失败"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(DB().Exec("DELETE FROM audits", {}).Ok());
    auto r = Send(*e, c.method, c.target, c.who, c.body);
    EXPECT_NE(r.status, 200);
    // The login case gives no detail: it must fail, but its status and text are left to the
    // handler.
    if (!c.detail.empty()) {
      EXPECT_EQ(r.status, 400);
      // The whole reply is compared, so the details must hold exactly one entry, the one naming
      // the field.
      EXPECT_EQ(json::parse(r.body, nullptr, false),
                (json{{"code", 1000001}, {"details", {c.detail}}, {"msg", "入参错误"}}))
          << r.body;
    }
    // With a pool given to the engine the rows are written in the background, so they are waited
    // for here too.
    auto rows = AwaitRows(1);
    ASSERT_EQ(rows.size(), 1u) << r.body;
    EXPECT_EQ(std::tie(rows[0].user, rows[0].object, rows[0].result),
              std::tie(c.want.user, c.want.object, c.want.result));
    if (!c.detail.empty()) EXPECT_EQ(rows[0].detail, c.want.detail);
    if (!c.want.desc.empty()) EXPECT_EQ(rows[0].desc, c.want.desc);
  }
  pool.Shutdown();
}

// An agent whose node is not registered knocks every few seconds: the
// refusals of one address take a line the first time, then at most one a
// minute, and no request log line each.
TEST_F(AuditTest, RefusedAgentsAreLoggedOnceAMinute) {
  std::ostringstream log;
  // The log goes to a local stream so that its lines can be counted. The logger has to be turned
  // away from it before the test returns.
  logger::SetOutputForTest(log);
  auto e = Engine();
  // The peer's address is set for each knock, so the limit can be tried for separate agents
  // without real connections.
  auto knock = [&e](const std::string& from) {
    return web::ServeForTest(*e, {.target = "/api/v1/audits/ws/record", .remote_ip = from}).status;
  };
  // Flushes first, so lines the logger still holds are counted too. It counts lines that contain
  // the text, not the times the text occurs.
  auto lines = [&log](const std::string& what) {
    logger::Flush();
    std::istringstream in(log.str());
    size_t n = 0;
    for (std::string line; std::getline(in, line);)
      if (line.find(what) != std::string::npos) ++n;
    return n;
  };
  // Five refusals give one line. The other four are held back and appear in the count checked
  // further down.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(knock("198.51.100.20"), 403);
  EXPECT_EQ(lines("no node is registered at 198.51.100.20"), 1u);
  // Another address gets its own first line, although the minute of the first one is still
  // running.
  EXPECT_EQ(knock("198.51.100.21"), 403);
  EXPECT_EQ(lines("no node is registered at 198.51.100.21"), 1u);
  // Moves the engine's clock just past the minute, so the test does not have to wait for it.
  clock_shift_ += 61s;
  EXPECT_EQ(knock("198.51.100.20"), 403);
  // The count is the four refusals held back earlier plus the one just made: 4 + 1 = 5.
  EXPECT_EQ(lines("no node is registered at 198.51.100.20 (5 times since the last line)"), 1u);
  EXPECT_EQ(knock("198.51.100.20"), 403);
  // The last knock falls into the new minute and adds no line, which leaves the first line and the
  // one with the count.
  EXPECT_EQ(lines("no node is registered at 198.51.100.20"), 2u);
  // A request log line would contain the path, so finding no such text shows that these refusals
  // are kept out of it.
  EXPECT_EQ(lines("ws/record"), 0u) << log.str();
  // The shift is static and would carry over into the engines of later tests, so it is put back.
  clock_shift_ = 0s;
  logger::NewLogger(0);
}

// Records given as they are, for the writer's own cases.
class FixedRecords final : public audit::Interface {
 public:
  // Takes over finished records, so the writer can be tested without a request, a handler or a
  // resolver.
  explicit FixedRecords(std::vector<http_common::AuditLog> logs) : logs_(std::move(logs)) {}
  // Both build steps succeed and do nothing, because the records are already complete.
  errcode::Status BuildAuditRequest(web::Context&, const audit::RequestBody&) override { return {}; }
  errcode::Status BuildAuditResponse(const audit::AuditSnapshot&) override { return {}; }
  // Moves the records out, so a second call would return an empty list. One snapshot can be
  // written once.
  std::vector<http_common::AuditLog> Complete() override { return std::move(logs_); }
  bool ReadsReply(int) const override { return false; }

 private:
  std::vector<http_common::AuditLog> logs_;
};

// Stands for one request whose records name the given objects, in that order. The writer is given
// the snapshot as it would be for a real request, and the tests recognise their rows by the object
// name.
std::shared_ptr<audit::AuditSnapshot> Records(std::initializer_list<const char*> objects) {
  std::vector<http_common::AuditLog> logs;
  for (const char* o : objects) logs.push_back({.EventType = "用户", .EventDesc = "writer", .ObjectName = o});
  auto snap = std::make_shared<audit::AuditSnapshot>();
  snap->recorder = std::make_unique<FixedRecords>(std::move(logs));
  return snap;
}

// The audit writer on MariaDB: an insert that fails is tried again until
// the table is back, in the request's order; one that keeps failing is
// dropped after its bounded time and counted; a request that finds the
// queue full waits a bounded time; and rows are written within a second
// while the background pool is held by a long operation.
TEST_F(AuditTest, TheWriterRetriesForABoundedTimeAndStandsApart) {
  // Renaming the table makes each insert fail while the rows already in it are kept. Nothing may
  // read audits through Rows until back() has run.
  auto away = [] { ASSERT_TRUE(DB().Exec("RENAME TABLE audits TO audits_away", {}).Ok()); };
  auto back = [] { ASSERT_TRUE(DB().Exec("RENAME TABLE audits_away TO audits", {}).Ok()); };
  audit::Writer::Options opts;
  // The pauses between attempts lie between 20 and 200 ms, so half a second without the table is
  // enough for several failed attempts.
  opts.first_pause = 20ms;
  opts.max_pause = 200ms;
  opts.retry_for = 30s;
  {
    // The writer lives in its own block and is gone before the table is emptied and the next set
    // of options is tried.
    audit::Writer writer(DB(), opts);
    away();
    ASSERT_TRUE(writer.Submit(Records({"first", "second"})));
    std::this_thread::sleep_for(500ms);
    back();
    auto rows = AwaitRows(2);
    ASSERT_EQ(rows.size(), 2u);
    // The second record must not overtake the first while that one is being retried.
    EXPECT_EQ(rows[0].object, "first");
    EXPECT_EQ(rows[1].object, "second");
    EXPECT_EQ(writer.Dropped(), 0u);
  }
  ASSERT_TRUE(DB().Exec("DELETE FROM audits", {}).Ok());
  // Shorter than the time the table stays away in the next block, so here the writer has to give
  // up.
  opts.retry_for = 300ms;
  {
    audit::Writer writer(DB(), opts);
    away();
    ASSERT_TRUE(writer.Submit(Records({"lost", "after it"})));
    auto until = std::chrono::steady_clock::now() + 10s;
    while (writer.Dropped() < 2 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
    // The table is brought back before the result is checked, so a failed check does not leave it
    // renamed for later tests.
    back();
    // Dropped counts rows, and both rows of the one request are lost.
    EXPECT_EQ(writer.Dropped(), 2u);
    // Giving up on one request must not stop the writer: the next one is written as usual.
    // Shutdown comes before the read, so no polling is needed.
    ASSERT_TRUE(writer.Submit(Records({"later"})));
    writer.Shutdown();
    auto rows = Rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].object, "later");
  }
  ASSERT_TRUE(DB().Exec("DELETE FROM audits", {}).Ok());
  // The queue is full while the table is away: a request waits its bounded
  // time for room, then its rows are dropped and counted; the queued ones
  // are written once the table is back.
  opts.retry_for = 30s;
  // With room for one waiting request, the third finds the queue full: the writing thread holds
  // the first and the second fills the queue.
  opts.queue = 1;
  opts.room_wait = 1s;
  {
    std::ostringstream log;
    logger::SetOutputForTest(log);
    // Declared after the stream it logs to, so it is destroyed first and cannot write to a stream
    // that is gone.
    audit::Writer writer(DB(), opts);
    away();
    ASSERT_TRUE(writer.Submit(Records({"taken"})));
    // Gives the writing thread time to take the first request out of the queue; otherwise "queued"
    // would itself find no room.
    std::this_thread::sleep_for(300ms);  // the writing thread retries it
    ASSERT_TRUE(writer.Submit(Records({"queued"})));
    auto start = std::chrono::steady_clock::now();
    errcode::Status full = writer.Submit(Records({"no room"}));
    EXPECT_TRUE(full.Is(errcode::ErrorKind::kTimedOut)) << full.Message();
    // Shows that Submit really waited for room instead of failing at once.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);
    // This counter is for requests, unlike Dropped, which counts rows.
    EXPECT_EQ(writer.DroppedRequests(), 1u);
    back();
    auto rows = AwaitRows(2);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].object, "taken");
    EXPECT_EQ(rows[1].object, "queued");
    writer.Shutdown();
    // A stopped writer refuses new records with an error and does not keep them silently.
    EXPECT_FALSE(writer.Submit(Records({"late"})).Ok()) << "stopped";
    logger::Flush();
    EXPECT_NE(log.str().find("audit.Record error: the rows of 1 requests dropped since the last report"),
              std::string::npos)
        << log.str();
    logger::NewLogger(0);
  }
  opts.queue = audit::Writer::Options{}.queue;
  ASSERT_TRUE(DB().Exec("DELETE FROM audits", {}).Ok());
  // The background pool's one worker is held by a long operation; the
  // audited change still has its row at once.
  utils::TaskPool pool("held", 1, 10);
  // The held task loops until this turns true, so the pool's single worker is busy for the whole
  // check below.
  std::atomic<bool> release{false};
  ASSERT_TRUE(pool.TrySubmit([&release] {
    while (!release) std::this_thread::sleep_for(10ms);
  }));
  {
    auto e = Engine(&pool);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(
        Send(*e, "PUT", "/api/v1/users/desc", "admin", json{{"id", ids_.at("usr")}, {"desc", "apart"}}.dump()).status,
        200);
    auto rows = AwaitRows(1);
    // The worker is still held at this point, so a row that waited for the pool could not have
    // arrived at all.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].object, "usr");
  }
  // Has to come before Shutdown, since the held task does not return until it is set.
  release = true;
  pool.Shutdown();
}

// The writer gathers the rows of several requests into few statements and
// keeps their order; a row the table can never take (a name longer than its
// column) is dropped with the rest of its request only, and the rows before
// it, of its request and of others, are written.
TEST_F(AuditTest, TheWriterGathersRowsAndDropsABadRowAlone) {
  ASSERT_TRUE(DB().Exec("DELETE FROM audits", {}).Ok());
  audit::Writer::Options opts;
  // Long enough for the three requests submitted below to fall into one gathering, which is what
  // puts the bad row among the good ones.
  opts.gather_for = 300ms;
  opts.first_pause = 20ms;
  opts.retry_for = 1s;
  // 300 characters do not fit the object name's column, so retrying this row can never succeed.
  const std::string too_long(300, 'n');
  audit::Writer writer(DB(), opts);
  ASSERT_TRUE(writer.Submit(Records({"a1", "a2"})));
  // Of these three rows b1 is written, the long name fails and b3 is dropped with it because it
  // comes later in the same request. That makes the two dropped rows waited for below.
  ASSERT_TRUE(writer.Submit(Records({"b1", too_long.c_str(), "b3"})));
  ASSERT_TRUE(writer.Submit(Records({"c1"})));
  auto until = std::chrono::steady_clock::now() + 10s;
  while (writer.Dropped() < 2 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  auto rows = AwaitRows(4);
  std::vector<std::string> objects;
  for (const auto& r : rows) objects.push_back(r.object);
  // c1 was submitted after the bad row and is still written, behind b1, so the order across
  // requests is kept.
  EXPECT_EQ(objects, (std::vector<std::string>{"a1", "a2", "b1", "c1"}));
  EXPECT_EQ(writer.Dropped(), 2u);
  // A later request is written as usual, and Shutdown writes what waits.
  ASSERT_TRUE(writer.Submit(Records({"d1"})));
  writer.Shutdown();
  // The four rows from before and d1.
  EXPECT_EQ(Rows().size(), 5u);
  ASSERT_TRUE(DB().Exec("DELETE FROM audits", {}).Ok());
}

// The resolvers where a request gives its keys in another form.
TEST_F(AuditTest, Resolvers) {
  // No node is registered at this address, which matters for the command-line resolver alone: it
  // finds the node by the caller's address.
  audit::RequestFacts facts{"192.0.2.99"};
  auto& db = DB();
  // Paths and queries give the node as text. The name "web" exists on two nodes, so the expected
  // id also shows that the node was used.
  auto id = audit::containerDbOp.GetIDByQuery(facts, {{"name", "web"}, {"node_id", std::to_string(node_)}}, db);
  ASSERT_TRUE(id.Ok()) << id.Message();
  EXPECT_EQ(*id, container_);
  // A body gives the node as a number: the same container.
  auto by_number = audit::containerDbOp.GetIDByQuery(facts, {{"name", "web"}, {"node_id", node_}}, db);
  ASSERT_TRUE(by_number.Ok()) << by_number.Message();
  EXPECT_EQ(*by_number, container_);
  // A node id that is no number, or is negative, is an error and not an id of 0.
  EXPECT_FALSE(audit::containerDbOp.GetIDByQuery(facts, {{"name", "web"}, {"node_id", "x"}}, db).Ok());
  EXPECT_FALSE(audit::containerDbOp.GetIDByQuery(facts, {{"name", "web"}, {"node_id", -3}}, db).Ok());
  // A query without an id gives 0 and no error, so a list or an unnamed object can still be
  // recorded.
  EXPECT_EQ(*audit::nodeDbOp.GetIDByQuery(facts, nlohmann::json::object(), db), 0u);
  // A missing image is no error either: its empty name and version leave the colon between them.
  EXPECT_EQ(*audit::imageDbOp.GetNameByID(facts, 987654321, db), ":");
  EXPECT_FALSE(audit::containerCliDbOp.GetIDByQuery(facts, {{"name", "web"}}, db).Ok());
  EXPECT_EQ(*audit::containerCliDbOp.GetIDByQuery({"192.0.2.10"}, {{"name", "web"}}, db), cli_container_);
  // Having nothing to describe is a successful result without a value; the arrow reaches through
  // the result to the optional inside.
  EXPECT_FALSE(audit::nodeIpcDbOp.GetRealAllFiledByID(facts, 0, db)->has_value());
  EXPECT_EQ(*audit::nodeNetworkWhiteListDbOp.GetRealIDByQuery(facts, {{"id", "1"}}, db), 0u);

  m::TemplateVolume tv;
  tv.TemplateID = 1;
  tv.Name = "data";
  tv.Desc = "d";
  tv.Size = 10;
  tv.Endpoint = "/mnt";
  ASSERT_TRUE(tv.Create(db).Ok());
  // The double spaces before size and endpoint are part of the recorded text and are compared as
  // they are.
  EXPECT_EQ(*audit::templateVolumeDbOp.GetRealNameByID(facts, tv.ID, db),
            "name: data, desc: d,  size: 10,  endpoint: /mnt");
  // Unlike the image above, a missing template volume is reported as an error.
  EXPECT_FALSE(audit::templateVolumeDbOp.GetRealNameByID(facts, 987654321, db).Ok());
  m::TemplateEnvironment env;
  env.TemplateID = 1;
  env.Key = "PATH";
  env.Value = "/bin";
  ASSERT_TRUE(env.Create(db).Ok());
  EXPECT_EQ(*audit::templateEnvDbOp.GetRealNameByID(facts, env.ID, db), "key: PATH, val: /bin");
  // A missing container network still gets a name that carries its id, and the field map below
  // explains the gap, so its record can be written after the row is gone.
  EXPECT_EQ(*audit::containerNetworkDbOp.GetRealNameByID(facts, 12, db), "Deleted Container Network (ID: 12)");
  auto gone = audit::containerNetworkDbOp.GetRealAllFiledByID(facts, 12, db);
  ASSERT_TRUE(gone.Ok() && gone->has_value());
  EXPECT_EQ(**gone, (audit::FieldMap{{"ID", 12}, {"Error", "record not found (may be deleted)"}}));
}

// The retention task: a purge at once, retried until the policy can be
// read, then one per period; it ends when asked.
TEST_F(AuditTest, RetentionTask) {
  namespace backend = server::service::service_common::backend;
  auto& db = DB();
  // Earlier tests may have left a policy, and the task has to start without one.
  ASSERT_TRUE(db.Exec("DELETE FROM settings WHERE name = 'audit.log.clean.policy'", {}).Ok());
  // Inserts a record that is `days` old and has its age in the description, by which the helpers
  // below find it.
  auto aged = [&](int days) {
    ASSERT_TRUE(db.Exec("INSERT INTO audits (created_at, event_desc) VALUES (NOW() - INTERVAL ? DAY, ?)",
                        {days, "aged " + std::to_string(days)})
                    .Ok());
  };
  // Gives the number of rows that are not deleted. On a failed query it returns the error text,
  // which then shows up in the failed comparison.
  auto live = [&](int days) {
    auto r = db.Query("SELECT COUNT(*) FROM audits WHERE deleted_at IS NULL AND event_desc = ?",
                      {"aged " + std::to_string(days)});
    return r.Ok() ? r->rows[0][0].Text() : r.Message();
  };
  // Polls up to ten seconds for the purge, since the task runs on its own thread.
  auto await_gone = [&](int days) {
    for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(10ms))
      if (live(days) == "0") return true;
    return false;
  };
  aged(100);
  aged(80);
  // Without a policy every purge fails; with a text it fails too.
  EXPECT_FALSE(backend::Clean(db, "audit.log.clean.policy").Ok());
  // The setting now exists but holds a text, so reading it as a number of months has to fail as
  // well.
  ASSERT_TRUE(m::Setting().Set(db, "audit.log.clean.policy", "three").Ok());
  EXPECT_FALSE(backend::Clean(db, "audit.log.clean.policy").Ok());
  ASSERT_TRUE(db.Exec("DELETE FROM settings WHERE name = 'audit.log.clean.policy'", {}).Ok());

  // The short intervals let both a retry and a periodic purge happen within the test. A jthread
  // asks for a stop and joins when it is destroyed, so an early return from a failed ASSERT does
  // not leave the task running.
  std::jthread task([&](std::stop_token stop) {
    backend::LogCleanStart(db_->engine().DB, "audit.log.clean.policy", stop, {200ms, 10ms});
  });
  // Time for the first purge and some retries, each of which fails for want of a policy and must
  // leave the rows alone.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(live(100), "1") << "nothing is purged without a policy";
  ASSERT_TRUE(m::Setting().Set(db, "audit.log.clean.policy", 3).Ok());
  EXPECT_TRUE(await_gone(100)) << "the retry purges once the policy is there";
  EXPECT_EQ(live(80), "1");
  // Added after the first successful purge, so only a later run of the task can remove it.
  aged(120);
  EXPECT_TRUE(await_gone(120)) << "the periodic purge";
  EXPECT_EQ(live(80), "1");
  // The join returns only if the task notices the stop request; a task that ignored it would hang
  // the test here.
  task.request_stop();
  task.join();
}

}  // namespace
