// The audit trail of the real server program over HTTPS: a change by the
// admin in the auditor's list with its tag's texts, the list's paging, the
// retention policy and its purge, and the agents' security events over the
// WebSocket from registered and unregistered loopback addresses.
#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "internal/server/service/auth/token.h"
#include "pkg/storage/db/db.h"
#include "pkg/storage/db/engine.h"
#include "pkg/web/websocket.h"
#include "tests/support/server.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::ServerUnderTest;

// One server process and one schema serve the whole suite, so rows written by one test are still
// there for the next. The tests therefore pick their rows by user, description or object rather
// than counting the table. Requests go in through Call over HTTPS or Agent over the WebSocket, and
// One and Await read the result straight from the database.
class AuditServerTest : public ::testing::Test {
 protected:
  // The server has to be up before the database is opened here, because the seeding below relies
  // on tables and accounts that are already in its schema.
  static void SetUpTestSuite() {
    // This lower bound is what RetentionPolicy meets: one month is refused with "must >= 2", three
    // months pass.
    srv_ = new ServerUnderTest(ServerUnderTest::Options{.extra_yaml = "Audit: {MinMonth: 2}\n"});
    ASSERT_TRUE(srv_->Started()) << srv_->process().Out() << srv_->process().Err();
    auto opts = storage::db::ConnOptionsFor(srv_->db().section(), srv_->db().schema());
    ASSERT_TRUE(opts.Ok()) << opts.Message();
    auto db = storage::db::DB::Open(*opts);
    ASSERT_TRUE(db.Ok()) << db.Message();
    // A heap-held shared_ptr lets TearDownTestSuite decide when the connection goes, instead of
    // leaving it to static destruction.
    db_ = new std::shared_ptr<storage::db::DB>(*db);
    // One gives an empty string for a missing account and std::stoull throws on that, so a schema
    // without these three users stops the suite here.
    for (const char* name : {"admin", "securitor", "auditor"})
      ids_[name] = std::stoull(One("SELECT id FROM users WHERE name = ?", {name}));
    // Two registered agents; the first runs one container.
    Exec(
        "INSERT INTO nodes (created_at, updated_at, name, ip, max_container) VALUES (NOW(), NOW(), 'node-a', "
        "'127.0.0.41', 0)");
    Exec(
        "INSERT INTO nodes (created_at, updated_at, name, ip, max_container) VALUES (NOW(), NOW(), 'node-b', "
        "'127.0.0.42', 0)");
    node_a_ = std::stoull(One("SELECT id FROM nodes WHERE name = 'node-a'"));
    // The container id c0ffee is also the default in Event, so a plain event from node-a resolves
    // to this row.
    Exec(
        "INSERT INTO cris (created_at, updated_at, uuid, node_id, name, container_id) "
        "VALUES (NOW(), NOW(), UUID(), ?, 'guarded', 'c0ffee')",
        {node_a_});
    container_ = std::stoull(One("SELECT id FROM cris WHERE name = 'guarded'"));
    // A node registered under the IPv4-mapped form of its address.
    Exec(
        "INSERT INTO nodes (created_at, updated_at, name, ip, max_container) "
        "VALUES (NOW(), NOW(), 'node-c', '::ffff:127.0.0.44', 0)");
    // This container has the same container_id as 'guarded' on node-a. An event's container can
    // thus be told apart by its node alone, which the last part of AgentsDeliverTheirEvents relies
    // on.
    Exec(
        "INSERT INTO cris (created_at, updated_at, uuid, node_id, name, container_id) "
        "SELECT NOW(), NOW(), UUID(), id, 'mapped', 'c0ffee' FROM nodes WHERE name = 'node-c'");
  }
  static void TearDownTestSuite() {
    // The connection was opened with the server object's section and schema, so it is closed
    // before that object goes.
    delete db_;
    delete srv_;
  }

  // The args fill the question marks in order. A failed ASSERT leaves this helper but not its
  // caller, so the test is marked failed and runs on.
  static void Exec(const std::string& sql, const std::vector<storage::db::Value>& args = {}) {
    auto r = (*db_)->Exec(sql, args);
    ASSERT_TRUE(r.Ok()) << sql << ": " << r.Message();
  }
  // Returns the first column of the first row as text. A failed query and an empty result both
  // give "", but the failed query also fails the test.
  static std::string One(const std::string& sql, const std::vector<storage::db::Value>& args = {}) {
    auto r = (*db_)->Query(sql, args);
    EXPECT_TRUE(r.Ok()) << sql << ": " << r.Message();
    return r.Ok() && !r->rows.empty() ? r->rows[0][0].Text() : "";
  }
  // Waits until the query's first value is `want`.
  static bool Await(const std::string& sql, const std::string& want, const std::vector<storage::db::Value>& args = {}) {
    // The query runs before the deadline is looked at, so it is tried at least once. The polling
    // is needed because a reply or a WebSocket write can return before the row is stored.
    auto until = std::chrono::steady_clock::now() + 10s;
    while (One(sql, args) != want)
      if (std::chrono::steady_clock::now() > until)
        return false;
      else
        std::this_thread::sleep_for(20ms);
    return true;
  }

  // Signs a token with the server's own key, so no login is needed. A name that SetUpTestSuite did
  // not load makes ids_.at throw.
  static std::string Token(const std::string& name, const std::string& role) {
    return *server::service::auth::Generate(ServerUnderTest::kSigningKey, utils::SystemNow(), name, ids_.at(name), role,
                                            1h);
  }
  // An empty token sends no Authorization header, which is how the refused agent request is made.
  // A reply that is no JSON comes back as a discarded value instead of throwing.
  static std::pair<long, json> Call(const std::string& method, const std::string& path, const std::string& token,
                                    const std::string& body = "") {
    auto client = srv_->Client();
    testsupport::HttpsRequest req{.method = method, .path = path, .body = body, .has_body = !body.empty()};
    if (!token.empty()) req.headers.push_back("Authorization: Bearer " + token);
    if (!body.empty()) req.headers.push_back("Content-Type: application/json");
    auto r = client.Do(req);
    EXPECT_EQ(r.error, "");
    return {r.status, json::parse(r.body, nullptr, false)};
  }

  static errcode::Expected<web::WebSocketPtr> Agent(const std::string& from) {
    web::DialOptions d;
    d.host = "127.0.0.1";
    d.port = std::to_string(srv_->port());
    d.target = "/api/v1/audits/ws/record";
    d.ca_file = srv_->cert().cert;
    d.local_address = from;
    return web::DialWebSocket(d);
  }
  // The node_ip in the message is independent of the address Agent dials from, so a test can make
  // the two agree, differ in form or contradict each other.
  static json Event(const std::string& node_ip, const std::string& container = "c0ffee") {
    return {{"event_type", "容器"}, {"event_desc", "非法进程启动"}, {"operation_type", "拦截"}, {"object_type", "进程"},
            {"result", "失败"},     {"container_id", container},    {"node_ip", node_ip}};
  }

  static inline ServerUnderTest* srv_ = nullptr;
  static inline std::shared_ptr<storage::db::DB>* db_ = nullptr;
  static inline std::map<std::string, uint64_t> ids_;
  static inline uint64_t node_a_ = 0, container_ = 0;
};

TEST_F(AuditServerTest, AnAdminsChangeIsInTheAuditorsList) {
  auto admin = Token("admin", "admin");
  auto auditor = Token("auditor", "auditor");
  // Read before the change, since the expected text is built as "old -> new" from whatever
  // description the account has at this point.
  std::string before = One("SELECT `desc` FROM users WHERE name = 'securitor'");
  auto [status, body] = Call("PUT", "/api/v1/users/desc", admin,
                             json{{"id", ids_.at("securitor")}, {"desc", "watched by the audit"}}.dump());
  ASSERT_EQ(status, 200) << body;
  // The list is asked for only once the row is in the table; asking straight after the PUT could
  // find it empty.
  ASSERT_TRUE(Await("SELECT COUNT(*) FROM audits WHERE event_desc LIKE '更新用户描述%'", "1"));
  auto [list_status, list] = Call("GET", "/api/v1/audits?user_name=admin&operation_type=修改", auditor);
  ASSERT_EQ(list_status, 200) << list;
  ASSERT_EQ(list["items"].size(), 1u) << list;
  const json& item = list["items"][0];
  EXPECT_EQ(item["event_type"], "用户");
  EXPECT_EQ(item["event_desc"], "更新用户描述: [Desc: " + before + " -> watched by the audit]");
  EXPECT_EQ(item["operation_type"], "修改");
  EXPECT_EQ(item["object_type"], "用户");
  EXPECT_EQ(item["object_name"], "securitor");
  EXPECT_EQ(item["object_id"], ids_.at("securitor"));
  EXPECT_EQ(item["user_name"], "admin");
  EXPECT_EQ(item["user_id"], ids_.at("admin"));
  EXPECT_EQ(item["result"], "成功");
  EXPECT_TRUE(item["created_at"].is_string());
  EXPECT_EQ(list["total_rows"], 1);
  EXPECT_EQ(list["page"], 1);
  // The request gave no paging, so these are the defaults: page 1 with 10 rows.
  EXPECT_EQ(list["page_size"], 10);
  // The list is no one else's.
  EXPECT_EQ(Call("GET", "/api/v1/audits", admin).first, 403);
}

TEST_F(AuditServerTest, ListPaging) {
  auto auditor = Token("auditor", "auditor");
  auto [s1, none] = Call("GET", "/api/v1/audits?object_name=nothing-of-that-name", auditor);
  ASSERT_EQ(s1, 200);
  // An empty result has to be an empty array; a null would fail this comparison.
  EXPECT_EQ(none["items"], json::array());
  EXPECT_EQ(none["total_rows"], 0);
  // Out-of-range paging is corrected, not refused: page 0 becomes 1 and 5000 rows become 100.
  auto [s2, capped] = Call("GET", "/api/v1/audits?page=0&page_size=5000&polling=true", auditor);
  ASSERT_EQ(s2, 200);
  EXPECT_EQ(capped["page"], 1);
  EXPECT_EQ(capped["page_size"], 100);
}

TEST_F(AuditServerTest, RetentionPolicy) {
  auto auditor = Token("auditor", "auditor");
  auto [s0, policy] = Call("GET", "/api/v1/audits/cleanpolicy", auditor);
  ASSERT_EQ(s0, 200);
  // Nothing has set a policy in this schema yet, so six months is what the server reports by
  // itself.
  EXPECT_EQ(policy, json({{"value", 6}}));
  auto [s1, zero] = Call("PUT", "/api/v1/audits/cleanpolicy", auditor, R"({"month":0})");
  EXPECT_EQ(s1, 400);
  EXPECT_EQ(zero["code"], 1000001);
  EXPECT_FALSE(zero["details"].empty()) << zero;
  auto [s2, low] = Call("PUT", "/api/v1/audits/cleanpolicy", auditor, R"({"month":1})");
  EXPECT_EQ(s2, 400);
  EXPECT_EQ(low["details"], json::array({"must >= 2"}));

  // Three calendar months span 89 to 92 days, so on whatever date the test runs, the 100-day row
  // is past a three-month policy and the 80-day row is inside it.
  for (int days : {100, 80})
    Exec(
        "INSERT INTO audits (created_at, user_name, user_id, event_type, event_desc, operation_type, object_type, "
        "object_name, object_id, node_id, result, result_detail) "
        "VALUES (NOW() - INTERVAL ? DAY, 'old', 0, '日志', ?, '查看', '日志', '', 0, 0, '成功', '')",
        {days, "aged " + std::to_string(days)});
  // Setting the policy is also what starts the purge awaited below. The name in the body comes
  // back as the object_name of the change's own record.
  auto [s3, ok] = Call("PUT", "/api/v1/audits/cleanpolicy", auditor, R"({"month":3,"name":"audit.log.clean.policy"})");
  ASSERT_EQ(s3, 200) << ok;
  // Counting rows without a deleted_at treats a row that is only marked as deleted as gone.
  EXPECT_TRUE(Await("SELECT COUNT(*) FROM audits WHERE event_desc = 'aged 100' AND deleted_at IS NULL", "0"));
  EXPECT_EQ(One("SELECT COUNT(*) FROM audits WHERE event_desc = 'aged 80' AND deleted_at IS NULL"), "1");
  EXPECT_EQ(Call("GET", "/api/v1/audits/cleanpolicy", auditor).second, json({{"value", 3}}));
  // The change itself is on the trail, under the setting it named.
  EXPECT_TRUE(Await("SELECT object_name FROM audits WHERE operation_type = '修改' AND event_type = '配置文件修改'",
                    "audit.log.clean.policy"));
}

TEST_F(AuditServerTest, AgentsDeliverTheirEvents) {
  // An address under which no node is registered is refused before the
  // upgrade.
  auto [status, body] = Call("GET", "/api/v1/audits/ws/record", "");
  EXPECT_EQ(status, 403);
  EXPECT_EQ(body["code"], 1000009);
  EXPECT_FALSE(Agent("127.0.0.43").Ok());

  auto ws = Agent("127.0.0.41");
  ASSERT_TRUE(ws.Ok()) << ws.Message();
  ASSERT_TRUE((*ws)->Write(Event("127.0.0.41").dump()).Ok());
  ASSERT_TRUE(Await("SELECT COUNT(*) FROM audits WHERE event_desc = '非法进程启动'", "1"));
  // CONCAT_WS leaves out NULLs but keeps empty strings. The two bars in "失败||0" therefore show
  // that user_name is empty and not NULL, followed by user_id 0.
  EXPECT_EQ(One("SELECT CONCAT_WS('|', event_type, operation_type, object_type, object_name, object_id, node_id, "
                "result, user_name, user_id) FROM audits WHERE event_desc = '非法进程启动'"),
            "容器|拦截|进程|guarded|" + std::to_string(container_) + "|" + std::to_string(node_a_) + "|失败||0");

  // A container the node does not have costs that message only.
  ASSERT_TRUE((*ws)->Write(Event("127.0.0.41", "unknown").dump()).Ok());
  // The error arrives as an ordinary message on the same connection, which stays open: the next
  // event is written to it.
  auto reply = (*ws)->Read();
  ASSERT_TRUE(reply.Ok()) << reply.Message();
  EXPECT_NE(reply->data.find("dbCri.GetByNodeAndContainerID"), std::string::npos) << reply->data;
  // The node's address in its IPv4-mapped form is the same node.
  ASSERT_TRUE((*ws)->Write(Event("::ffff:127.0.0.41").dump()).Ok());
  ASSERT_TRUE(Await("SELECT COUNT(*) FROM audits WHERE event_desc = '非法进程启动'", "2"));

  // Another node's events end the connection.
  ASSERT_TRUE((*ws)->Write(Event("127.0.0.42").dump()).Ok());
  // The reason is delivered as a message first, and the Read after it fails because the connection
  // has ended.
  reply = (*ws)->Read();
  ASSERT_TRUE(reply.Ok()) << reply.Message();
  EXPECT_EQ(reply->data, "错误码: 1000009. 错误信息: 鉴权失败，token错误");
  EXPECT_FALSE((*ws)->Read().Ok());

  // Addresses compare as addresses: the node stored in its IPv4-mapped form
  // is the agent at 127.0.0.44.
  auto mapped = Agent("127.0.0.44");
  ASSERT_TRUE(mapped.Ok()) << mapped.Message();
  // Both nodes run a container c0ffee, so a record naming 'mapped' proves that the event was
  // matched to node-c.
  ASSERT_TRUE((*mapped)->Write(Event("127.0.0.44").dump()).Ok());
  ASSERT_TRUE(Await("SELECT COUNT(*) FROM audits WHERE object_name = 'mapped'", "1"));

  // So does a message that is no JSON, and one over 64 KiB.
  auto bad = Agent("127.0.0.41");
  ASSERT_TRUE(bad.Ok()) << bad.Message();
  ASSERT_TRUE((*bad)->Write("not json").Ok());
  reply = (*bad)->Read();
  ASSERT_TRUE(reply.Ok()) << reply.Message();
  EXPECT_FALSE(reply->data.empty());
  EXPECT_FALSE((*bad)->Read().Ok());
  auto big = Agent("127.0.0.41");
  ASSERT_TRUE(big.Ok()) << big.Message();
  json huge = Event("127.0.0.41");
  // The description alone takes 64 KiB, so the other fields push the message over the limit. The
  // result of the write is ignored because the server may close while it is still under way.
  huge["event_desc"] = std::string(64 * 1024, 'x');
  (void)(*big)->Write(huge.dump());
  EXPECT_FALSE((*big)->Read().Ok());
  // The two rows are the plain event and the one with the IPv4-mapped address. The unknown
  // container, the other node's event, the text that is no JSON and the oversized message left
  // none.
  EXPECT_EQ(One("SELECT COUNT(*) FROM audits WHERE node_id = ?", {node_a_}), "2");
}

}  // namespace
