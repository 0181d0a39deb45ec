// Security templates through the web API of a real server program over
// HTTPS, on a real MariaDB: the eight child kinds, the template's settings,
// the export and import document, the failure answers, the routes that sit
// beside "/:id", and the role rules. The test reads the server's schema
// where a reply cannot show what was stored (rows an import left behind).
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/server/service/auth/token.h"
#include "pkg/storage/db/db.h"
#include "pkg/storage/db/engine.h"
#include "pkg/storage/db/models/ipc.h"
#include "pkg/storage/db/models/node.h"
#include "tests/support/server.h"

namespace {

using nlohmann::ordered_json;
using testsupport::HttpsClient;
using testsupport::ServerUnderTest;

// Whole reply texts, compared character by character: a change of key order, spacing or message in
// the server's answer fails the tests that use them.
constexpr const char* kOk = R"({"code":0,"msg":"成功"})";
constexpr const char* kNotFound = R"({"code":1000002,"msg":"资源不存在"})";
constexpr const char* kExists = R"({"code":1000006,"msg":"资源已存在"})";
constexpr const char* kServerError = R"({"code":1000000,"msg":"服务内部错误"})";

// The answer to refused input with one detail. Invalid("x") gives
// {"code":1000001,"details":["x"],"msg":"入参错误"}; ordered_json keeps the keys in the order written
// here, which an exact text comparison needs.
std::string Invalid(const std::string& detail) {
  return ordered_json{{"code", 1000001}, {"details", {detail}}, {"msg", "入参错误"}}.dump();
}

// One answer in three forms: `text` for exact comparison, `body` for looking up members, and `raw`
// for the headers.
struct Reply {
  long status = 0;
  std::string text;
  ordered_json body;  // null when the body is not JSON
  std::string Header(const std::string& name) const { return raw.Header(name); }
  testsupport::HttpsReply raw;
};

// The tests of this suite share one server and one schema, because starting them for every test
// would be slow. Templates made by one test are therefore still there for the next, so each test
// uses template names of its own, and tests that count rows compare with a count taken earlier or
// filter by template id.
class TemplateApiTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    srv_ = new ServerUnderTest();
    // A failed ASSERT returns from this function only, which leaves db_ null. SetUp looks at both
    // conditions again, so that the tests fail there instead of using a null pointer.
    ASSERT_TRUE(srv_->Started()) << srv_->process().Out() << srv_->process().Err();
    auto db = srv_->OpenSchema();
    ASSERT_TRUE(db.Ok()) << db.Message();
    db_ = new std::shared_ptr<storage::db::DB>(*db);
  }
  static void TearDownTestSuite() {
    // The pool on the schema is released before the server object, which drops that schema when it
    // goes. Deleting a null db_ after a failed start does nothing.
    delete db_;
    delete srv_;
  }
  void SetUp() override {
    // A fatal failure here keeps gtest from running the test body.
    ASSERT_TRUE(srv_->Started());
    ASSERT_NE(db_, nullptr);
  }

  // Makes a token with the signing key that stands in the server's configuration, so a test can
  // act in any role without an account or a login for it.
  static std::string Token(const std::string& role) {
    // The seeded admin's id: the user check only asks that the user exists.
    return *server::service::auth::Generate(ServerUnderTest::kSigningKey, utils::SystemNow(), role, 1, role,
                                            std::chrono::hours(1));
  }

  // A request below /api/v1/templates; a body that is a JSON text is sent
  // as it is, any other JSON value dumped.
  Reply Call(const std::string& method, const std::string& path, const ordered_json& body = nullptr,
             const std::string& role = "admin") {
    testsupport::HttpsRequest req{.method = method, .path = "/api/v1/templates" + path};
    // A null body means a request with no body and no Content-Type, as the GET and DELETE calls
    // use it. An empty object is something else: it is sent as {} and reaches the server's checks
    // of single fields.
    if (!body.is_null()) {
      req.body = body.is_string() ? body.get<std::string>() : body.dump();
      req.has_body = true;
      req.headers.push_back("Content-Type: application/json");
    }
    req.headers.push_back("Authorization: Bearer " + Token(role));
    Reply r;
    r.raw = client_.Do(req);
    // A failed transfer is recorded but does not stop the test; the status and text the caller
    // compares next will then show it again.
    EXPECT_EQ(r.raw.error, "") << method << " " << path;
    r.status = r.raw.status;
    r.text = r.raw.body;
    // The last argument turns exceptions off, so a text that is not JSON gives a discarded value.
    // It is turned into null, which callers can test with is_object() or is_null().
    r.body = ordered_json::parse(r.text, nullptr, false);
    if (r.body.is_discarded()) r.body = nullptr;
    return r;
  }

  // A new template and its id.
  uint64_t NewTemplate(const std::string& name, const std::string& description = "") {
    auto r = Call("POST", "", {{"name", name}, {"description", description}});
    EXPECT_EQ(r.status, 200) << name << ": " << r.text;
    // 0 stands for "not created", whether the answer was no object or had no id. Callers that go
    // on to use the id assert that it is not 0.
    return r.body.is_object() ? r.body.value("id", uint64_t{0}) : 0;
  }
  static std::string P(uint64_t id, const std::string& rest = "") { return "/" + std::to_string(id) + rest; }

  // The element of a list whose id (a number or its decimal text) is `id`,
  // without its ids; null when there is none.
  static ordered_json Item(const ordered_json& list, uint64_t id) {
    if (!list.is_array()) return nullptr;
    // A copy on purpose: the ids are erased from it below, and the caller's list must stay as it
    // was.
    for (auto e : list) {
      const auto& v = e["id"];
      // The id may come as 7 or as "7"; both match 7. The result is worked out before the erase,
      // because v refers to the member that is erased.
      bool match =
          v.is_number() ? v.get<uint64_t>() == id : v.is_string() && v.get<std::string>() == std::to_string(id);
      if (!match) continue;
      e.erase("id");
      e.erase("template_id");
      return e;
    }
    return nullptr;
  }

  static int64_t Count(const std::string& sql, const std::vector<storage::db::Value>& args = {}) {
    auto r = (*db_)->Query(sql, args);
    EXPECT_TRUE(r.Ok()) << sql << ": " << r.Message();
    // -1 for a failed query or an empty result. No row count can equal it, so a comparison with an
    // expected count fails instead of passing by chance.
    return r.Ok() && !r->rows.empty() ? r->rows[0][0].Int().ValueOr(-1) : -1;
  }

  static ServerUnderTest* srv_;
  static std::shared_ptr<storage::db::DB>* db_;
  // Made anew with the fixture object of each test, after SetUpTestSuite has set srv_ and before
  // SetUp runs.
  HttpsClient client_{srv_->port(), srv_->cert().cert};
};

ServerUnderTest* TemplateApiTest::srv_ = nullptr;
std::shared_ptr<storage::db::DB>* TemplateApiTest::db_ = nullptr;

TEST_F(TemplateApiTest, EveryChildKindIsCreatedListedUpdatedAndDeletedInItsOwnTemplateOnly) {
  // The second template serves two purposes: its name begins with the first one's, which tests the
  // name filter, and it is the wrong parent through which the children of the first are addressed
  // later.
  const uint64_t a = NewTemplate("kinds"), b = NewTemplate("kinds-other");
  ASSERT_NE(a, 0u);
  ASSERT_NE(b, 0u);

  // A new template: its root volume, the defaults, and an empty list of each
  // kind (null for the network whitelist).
  auto list = Call("GET", "?name=kinds");
  ASSERT_EQ(list.status, 200) << list.text;
  EXPECT_GE(list.body["total"].get<int64_t>(), 2) << "the total ignores the filters";
  // One hit shows that the filter compares the whole name here: "kinds-other" also exists and is
  // not returned.
  ASSERT_EQ(list.body["templates"].size(), 1u) << list.text;
  // Comparing the dumps also checks the key order and that there are no further keys. The template
  // was made with an empty description, and none is listed.
  EXPECT_EQ(list.body["templates"][0].dump(), ordered_json({{"id", a},
                                                            {"name", "kinds"},
                                                            {"cpus", 1},
                                                            {"memory", 100},
                                                            {"root_disk", 10},
                                                            {"disk_count", 1},
                                                            {"network_count", 0},
                                                            {"ipc", ""},
                                                            {"graphical_launch", false},
                                                            {"network_process_mode", false},
                                                            {"process_mode", false},
                                                            {"key_file", false},
                                                            {"high_availability", false},
                                                            {"ha_alert_type", ""},
                                                            {"ha_restart_number", 0},
                                                            {"ha_restart_time_interval", 0},
                                                            {"level", 4},
                                                            {"access_control", false},
                                                            {"softstop", 0},
                                                            {"debug", false}})
                                                  .dump());
  auto volumes = Call("GET", P(a, "/volumes")).body["volumes"];
  ASSERT_EQ(volumes.size(), 1u);
  // A template that has just been made already owns one volume. Its size of 10 is the root_disk
  // value in the list above, and it explains the disk_count of 1.
  const uint64_t root = volumes[0]["id"].get<uint64_t>();
  EXPECT_EQ(Item(volumes, root), ordered_json({{"name", "-"}, {"desc", "root"}, {"size", 10}, {"endpoint", "/"}}));
  for (const char* empty : {"/envs", "/shared_directory", "/networks", "/keyfiles", "/procs",
                            "/network_process_whitelists", "/network_whitelists"}) {
    auto r = Call("GET", P(a, empty));
    EXPECT_EQ(r.status, 200) << empty;
    // The reply is an object with one list under a key that differs by route, so the first member
    // is taken whatever its name is.
    const auto& only = r.body.begin().value();
    EXPECT_TRUE(std::string(empty) == "/network_whitelists" ? only.is_null() : only == ordered_json::array())
        << empty << ": " << r.text;
  }

  // One row per child kind. `create` and `update` are request bodies; `created` and `updated` are
  // the list items expected after them, without ids. They differ where the server fills in or
  // rewrites values: protocols sent as UDP, tcp, TCP are listed as tcp, udp, and the volume_name
  // of a request is listed as name. An update replaces the whole entry, so a gateway left out of
  // it becomes empty and a readonly left out becomes false.
  struct Kind {
    const char* path;
    const char* list_key;
    ordered_json create, created, update, updated;
  } kinds[] = {
      {"/envs",
       "envs",
       {{"key", "A"}, {"value", "1"}},
       {{"key", "A"}, {"value", "1"}},
       {{"key", "B"}, {"value", "2"}},
       {{"key", "B"}, {"value", "2"}}},
      {"/shared_directory",
       "share_directories",
       {{"source", "/srv"}, {"target", "/data"}, {"readonly", true}},
       {{"source", "/srv"}, {"target", "/data"}, {"readonly", true}},
       {{"source", "/srv2"}, {"target", "/d2"}},
       {{"source", "/srv2"}, {"target", "/d2"}, {"readonly", false}}},
      {"/networks",
       "networks",
       {{"name", "eth0"},
        {"ip", "10.0.0.2"},
        {"netmask", "24"},
        {"gateway", "10.0.0.1"},
        {"mac", "02:00:00:00:00:01"},
        {"platform_network", "br0"}},
       {{"name", "eth0"},
        {"ip", "10.0.0.2"},
        {"netmask", "24"},
        {"gateway", "10.0.0.1"},
        {"mac", "02:00:00:00:00:01"},
        {"platform_network", "br0"}},
       {{"name", "eth1"}, {"ip", "10.0.0.3"}, {"netmask", "16"}, {"platform_network", "br1"}},
       {{"name", "eth1"},
        {"ip", "10.0.0.3"},
        {"netmask", "16"},
        {"gateway", ""},
        {"mac", ""},
        {"platform_network", "br1"}}},
      {"/keyfiles",
       "key_files",
       {{"absolute_path", "/etc/app.conf"}, {"delete_protection", true}},
       {{"absolute_path", "/etc/app.conf"}, {"delete_protection", true}, {"modify_protection", false}},
       {{"absolute_path", "/etc/b.conf"}},  // an update may take both protections away
       {{"absolute_path", "/etc/b.conf"}, {"delete_protection", false}, {"modify_protection", false}}},
      {"/procs",
       "processes",
       {{"absolute_path", "/bin/app"}},
       {{"absolute_path", "/bin/app"}},
       {{"absolute_path", "/bin/b"}},
       {{"absolute_path", "/bin/b"}}},
      {"/network_whitelists",
       "whitelists",
       {{"cidr", "10.0.0.0/8"}, {"port", 443}, {"protocol", {"UDP", "tcp", "TCP"}}},
       {{"cidr", "10.0.0.0/8"}, {"port", 443}, {"protocol", {"tcp", "udp"}}},
       {{"cidr", "192.168.0.0/16"}, {"port", 0}, {"protocol", {"ICMP"}}},
       {{"cidr", "192.168.0.0/16"}, {"port", 0}, {"protocol", {"icmp"}}}},
      {"/network_process_whitelists",
       "whitelists",
       {{"process_path", "/usr/bin/curl"}},
       {{"process_path", "/usr/bin/curl"}},
       {{"process_path", "/usr/bin/wget"}},
       {{"process_path", "/usr/bin/wget"}}},
      {"/volumes",
       "volumes",
       {{"volume_name", "data"}, {"desc", "d"}, {"size", 5}, {"endpoint", "/data"}},
       {{"name", "data"}, {"desc", "d"}, {"size", 5}, {"endpoint", "/data"}},
       {{"volume_name", "logs"}, {"size", 7}, {"endpoint", "/logs"}},
       {{"name", "logs"}, {"desc", ""}, {"size", 7}, {"endpoint", "/logs"}}},
  };
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.path);
    auto made = Call("POST", P(a, k.path), k.create);
    ASSERT_EQ(made.status, 200) << made.text;
    const uint64_t id = made.body["id"].get<uint64_t>();
    // The path of this one row below its template, for example /envs/7.
    const std::string child = std::string(k.path) + "/" + std::to_string(id);
    // The list is read back after each write, since the reply to a creation gives the id but does
    // not show what was stored.
    EXPECT_EQ(Item(Call("GET", P(a, k.path)).body[k.list_key], id), k.created);

    EXPECT_EQ(Call("PUT", P(a, child), k.update).text, kOk);
    EXPECT_EQ(Item(Call("GET", P(a, k.path)).body[k.list_key], id), k.updated);

    // Addressed through another template, the row is not there.
    EXPECT_EQ(Call("PUT", P(b, child), k.create).text, kNotFound);
    EXPECT_EQ(Call("DELETE", P(b, child)).text, kNotFound);
    // The refused PUT carried the values of `create`, so finding `updated` here shows that the
    // wrong template's request changed nothing and that the refused DELETE left the row in place.
    EXPECT_EQ(Item(Call("GET", P(a, k.path)).body[k.list_key], id), k.updated);

    EXPECT_EQ(Call("DELETE", P(a, child)).text, kOk);
    EXPECT_TRUE(Item(Call("GET", P(a, k.path)).body[k.list_key], id).is_null());
    // Deleting twice must not pass silently: the second call finds no row and says so, and so does
    // the update after it.
    EXPECT_EQ(Call("DELETE", P(a, child)).text, kNotFound);
    EXPECT_EQ(Call("PUT", P(a, child), k.update).text, kNotFound);
    // A deleted row frees its key: the same entry can be added again.
    ordered_json readd = k.update;
    // The update of a key file has no protection, which an update may do but a creation may not.
    // Without this line the POST would be refused for that reason and would say nothing about the
    // freed key.
    if (std::string(k.path) == "/keyfiles") readd["delete_protection"] = true;  // a new one needs a protection
    // Uses the values the row had when it was deleted, because those are the ones a leftover row
    // would still occupy.
    auto again = Call("POST", P(a, k.path), readd);
    EXPECT_EQ(again.status, 200) << again.text;
    // The values of `create` were given up by the update, so they are free as well. Each kind now
    // ends with two added rows, which the counts after the loop depend on.
    EXPECT_EQ(Call("POST", P(a, k.path), k.create).status, 200);
  }

  auto counted = Call("GET", "?name=kinds").body["templates"][0];
  // The two networks added at the end of their round. The volumes did the same, and with the root
  // volume that makes the three disks below.
  EXPECT_EQ(counted["network_count"], 2);
  EXPECT_EQ(counted["disk_count"], 3) << "the root volume counts";

  // A deleted template frees its name; its old id reaches nothing.
  EXPECT_EQ(Call("DELETE", P(a)).text, kOk);
  // For a child list, a missing template is answered with the general server error, not with
  // kNotFound as a missing child row is.
  EXPECT_EQ(Call("GET", P(a, "/envs")).text, kServerError);
  const uint64_t reused = NewTemplate("kinds");
  EXPECT_NE(reused, a);
  // The new template of the same name starts without the two environment entries the old one still
  // had when it was deleted.
  EXPECT_EQ(Call("GET", P(reused, "/envs")).text, R"({"envs":[]})");
}

TEST_F(TemplateApiTest, SettingsSwitchesQuotaAndHighAvailability) {
  const uint64_t id = NewTemplate("settings");
  ASSERT_NE(id, 0u);
  // Each step sets a value that differs from the default a new template shows, so an update that
  // is answered with success but not stored is noticed. The empty path is the template itself.
  struct Step {
    const char* path;
    ordered_json body;
  } steps[] = {
      {"/softstop", {{"timeout", 30}}},
      {"/graphical", {{"enable", true}}},
      {"/level", {{"level", 3}}},
      {"/access_control", {{"enable", true}}},
      {"/ipc", {{"enable", true}, {"ipc_name", "group-1"}}},
      {"", {{"description", "描述"}}},
  };
  for (const auto& s : steps) EXPECT_EQ(Call("PUT", P(id, s.path), s.body).text, kOk) << s.path;
  // One read after all the steps, so it also shows that a later step did not reset what an earlier
  // one had set.
  auto item = Call("GET", "?name=settings").body["templates"][0];
  EXPECT_EQ(item["softstop"], 30);
  EXPECT_EQ(item["graphical_launch"], true);
  EXPECT_EQ(item["level"], 3);
  EXPECT_EQ(item["access_control"], true);
  EXPECT_EQ(item["ipc"], "group-1");
  EXPECT_EQ(item["description"], "描述");
  // Off clears the group even when a name is given.
  EXPECT_EQ(Call("PUT", P(id, "/ipc"), {{"enable", false}, {"ipc_name", "group-1"}}).text, kOk);
  EXPECT_EQ(Call("GET", "?name=settings").body["templates"][0]["ipc"], "");

  // The values run from 2 to 12 without a repeat, so two members mixed up on the way to the table
  // or back would show. The keys stand in the order of the reply, because its text is compared
  // with this dump.
  const ordered_json quota = {{"cpu_priority", 2},       {"disk_priority", 3},     {"cpus", 4},
                              {"memory_reservation", 5}, {"memory_limit", 6},      {"download_bandwidth", 7},
                              {"upload_bandwidth", 8},   {"device_read_bps", 9},   {"device_write_bps", 10},
                              {"device_read_iops", 11},  {"device_write_iops", 12}};
  EXPECT_EQ(Call("PUT", P(id, "/quota"), quota).text, kOk);
  EXPECT_EQ(Call("GET", P(id, "/quota")).text, quota.dump());
  // A container made from the template runs with these: priorities of 0
  // are refused, and the quota stays.
  EXPECT_EQ(Call("PUT", P(id, "/quota"), ordered_json::object()).text,
            Invalid("cpu_priority must be between 1 and 5, not 0"));
  // The empty body reads as zeros throughout. If the server stored before it checked, the values
  // from 2 to 12 would be gone here.
  EXPECT_EQ(Call("GET", P(id, "/quota")).text, quota.dump());

  // The "alerts" of the request are not stored: "x" is sent, and the reply below still lists the
  // two types the server knows, every and only.
  EXPECT_EQ(Call("PUT", P(id, "/ha"),
                 {{"alerts", {"x"}},
                  {"ha_status", true},
                  {"ha_alert_type", "only"},
                  {"ha_restart_number", 3},
                  {"ha_restart_time_interval", 60}})
                .text,
            kOk);
  EXPECT_EQ(Call("GET", P(id, "/ha")).text,
            R"({"alerts":["every","only"],"ha_status":true,"ha_alert_type":"only","ha_restart_number":3,)"
            R"("ha_restart_time_interval":60})");
  EXPECT_EQ(
      Call("PUT", P(id, "/ha"), {{"ha_status", true}, {"ha_alert_type", "weird"}, {"ha_restart_time_interval", 9}})
          .text,
      Invalid("ha_alert_type must be every or only"));

  // Four switches with the same behaviour, each taken through its default, on, and off again.
  // Reading after every write matters because the reply to a write is the same for both
  // directions.
  for (const char* sw : {"/debug", "/procs_mode", "/keyfile_mode", "/network_process_whitelist_mode"}) {
    EXPECT_EQ(Call("GET", P(id, sw)).text, R"({"enable":false})") << sw;
    EXPECT_EQ(Call("PUT", P(id, sw), {{"enable", true}}).text, kOk) << sw;
    EXPECT_EQ(Call("GET", P(id, sw)).text, R"({"enable":true})") << sw;
    // A missing "enable" reads false.
    EXPECT_EQ(Call("PUT", P(id, sw), ordered_json::object()).text, kOk) << sw;
    EXPECT_EQ(Call("GET", P(id, sw)).text, R"({"enable":false})") << sw;
  }
}

TEST_F(TemplateApiTest, ExportAndImportRoundTripUnchanged) {
  // Quotes, a semicolon, spaces and characters outside ASCII, so that the file name in the
  // download header has something to escape.
  const std::string name = "web \"a;b\" 模板";
  // Holds the characters JSON has to escape (quote, backslash, line break) next to text it can
  // write as it is.
  const std::string description = "中文描述, \"quoted\", back\\slash and a\nline";
  const uint64_t id = NewTemplate(name, description);
  ASSERT_NE(id, 0u);
  // Fills every list of the document and several settings before the export. An empty list would
  // come back equal even if the import ignored it.
  struct Add {
    const char* method;
    const char* path;
    ordered_json body;
  } adds[] = {
      {"PUT", "/level", {{"level", 3}}},
      {"PUT",
       "/quota",
       {{"cpus", 2},
        {"memory_limit", 0},
        {"memory_reservation", 64},
        {"cpu_priority", 1},
        {"disk_priority", 1},
        {"device_read_bps", 1000}}},
      {"PUT",
       "/ha",
       {{"ha_status", true}, {"ha_alert_type", "every"}, {"ha_restart_number", 2}, {"ha_restart_time_interval", 30}}},
      {"PUT", "/keyfile_mode", {{"enable", true}}},
      {"POST", "/envs", {{"key", "LANG"}, {"value", "zh_CN.UTF-8"}}},
      {"POST", "/shared_directory", {{"source", "/srv"}, {"target", "/srv"}, {"readonly", true}}},
      {"POST", "/networks", {{"name", "eth0"}, {"ip", "10.1.0.2"}, {"netmask", "24"}, {"platform_network", "br0"}}},
      {"POST", "/keyfiles", {{"absolute_path", "/etc/中文.conf"}, {"modify_protection", true}}},
      {"POST", "/procs", {{"absolute_path", "/usr/bin/app"}}},
      {"POST", "/network_whitelists", {{"cidr", "10.0.0.0/8"}, {"port", 443}, {"protocol", {"TCP"}}}},
      {"POST", "/network_process_whitelists", {{"process_path", "/usr/bin/app"}}},
      {"POST", "/volumes", {{"volume_name", "data"}, {"desc", "数据"}, {"size", 5}, {"endpoint", "/data"}}},
  };
  for (const auto& add : adds) {
    auto r = Call(add.method, P(id, add.path), add.body);
    // Checked one by one, because a refused entry would be missing from both exports, and the
    // comparison of the two would then still hold.
    EXPECT_EQ(r.status, 200) << add.path << ": " << r.text;
  }

  auto exported = Call("GET", P(id, "/export"));
  ASSERT_EQ(exported.status, 200) << exported.text;
  EXPECT_EQ(exported.Header("Content-Type"), "text/conf");
  // The header carries the name twice. The plain form replaces each quote and each character
  // outside ASCII by one underscore, so the two Chinese characters become two underscores; the
  // semicolon may stay because it stands inside quotes. The filename* form keeps the full name as
  // percent-encoded UTF-8: %22 for the quote, %3B for the semicolon, three bytes for each Chinese
  // character.
  EXPECT_EQ(exported.Header("Content-Disposition"),
            "attachment; filename=\"web _a;b_ __.conf\"; "
            "filename*=UTF-8''web%20%22a%3Bb%22%20%E6%A8%A1%E6%9D%BF.conf");
  const ordered_json doc = exported.body;
  ASSERT_TRUE(doc.is_object()) << exported.text;
  // Plain UTF-8: the description is written as it is.
  EXPECT_NE(exported.text.find("中文描述"), std::string::npos) << exported.text;
  EXPECT_EQ(doc["description"], description);
  // The keys are collected in the order they stand in the document, so the comparison fails for a
  // moved key as well as for a missing or additional one. Whoever adds a member to the export has
  // to add it here at the same place.
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"name",
                                            "description",
                                            "memory",
                                            "root_disk",
                                            "disk_count",
                                            "network_count",
                                            "ipc",
                                            "graphical_launch",
                                            "network_process_mode",
                                            "process_mode",
                                            "key_file",
                                            "high_availability",
                                            "ha_alert_type",
                                            "ha_restart_number",
                                            "ha_restart_time_interval",
                                            "level",
                                            "access_control",
                                            "softstop",
                                            "debug",
                                            "cpu_priority",
                                            "disk_priority",
                                            "cpus",
                                            "memory_reservation",
                                            "memory_limit",
                                            "download_bandwidth",
                                            "upload_bandwidth",
                                            "device_read_bps",
                                            "device_write_bps",
                                            "device_read_iops",
                                            "device_write_iops",
                                            "envs",
                                            "share_directories",
                                            "networks",
                                            "keyfiles",
                                            "procs",
                                            "network_whitelist",
                                            "network_processes",
                                            "volumes",
                                            "plain_description"}));
  EXPECT_EQ(doc["level"], 3);
  // The root volume and "data"; the count is part of the document although the volumes are listed
  // in it too.
  EXPECT_EQ(doc["disk_count"], 2);
  // The rule was added with "TCP"; the document has the lower-case form that was stored.
  EXPECT_EQ(doc["network_whitelist"].dump(), R"([{"cidr":"10.0.0.0/8","port":443,"protocol":["tcp"]}])");
  // The ids are written as 0, so the document does not depend on the rows it came from. That is
  // what lets the second export below be equal to the first although its rows are new.
  EXPECT_EQ(doc["volumes"].dump(), R"([{"id":0,"name":"-","desc":"root","size":10,"endpoint":"/"},)"
                                   R"({"id":0,"name":"data","desc":"数据","size":5,"endpoint":"/data"}])");

  // Deleted and imported back, it exports the same document.
  EXPECT_EQ(Call("DELETE", P(id)).text, kOk);
  // The template is deleted first, because its name would otherwise be taken. The "name" beside
  // the document does not become the template's name: the second export is expected to equal the
  // first, name included.
  auto imported = Call("POST", "/import", {{"name", "any"}, {"template", exported.text}});
  ASSERT_EQ(imported.status, 200) << imported.text;
  const uint64_t back = imported.body["id"].get<uint64_t>();
  // A new id proves that the import made a new template and did not bring the deleted one back.
  EXPECT_NE(back, id);
  auto again = Call("GET", P(back, "/export"));
  // Compares the texts, not the parsed values, so key order, number format and escaping have to
  // survive the round trip as well.
  EXPECT_EQ(again.text, exported.text);
  EXPECT_EQ(again.Header("Content-Disposition"), exported.Header("Content-Disposition"));

  // A template without rules writes null for them, and [] for empty lists.
  auto bare = Call("GET", P(NewTemplate("bare"), "/export")).body;
  EXPECT_TRUE(bare["network_whitelist"].is_null());
  EXPECT_EQ(bare["envs"], ordered_json::array());
  // An empty description is left out of the document, whereas empty lists are written.
  EXPECT_FALSE(bare.contains("description"));
}

TEST_F(TemplateApiTest, ImportsDocumentsOfEarlierServersAndKeepsGivenZeros) {
  // The escaped description of earlier servers, no "level", "cpus" 0, a
  // size with a fraction, protocols as given, and no root volume.
  const std::string old_doc = R"({"name":"old-form","description":"\\u4e2d\\u6587 \\\"q\\\"","cpus":0,)"
                              R"("network_whitelist":[{"cidr":"10.0.0.0/8","port":22,"protocol":["UDP","tcp"]}],)"
                              R"("volumes":[{"id":9,"name":"data","desc":"","size":2.7,"endpoint":"/data"}]})";
  auto r = Call("POST", "/import", {{"name", "x"}, {"template", old_doc}});
  ASSERT_EQ(r.status, 200) << r.text;
  const uint64_t id = r.body["id"].get<uint64_t>();
  auto item = Call("GET", "?name=old-form").body["templates"][0];
  EXPECT_EQ(item["description"], "中文 \"q\"");
  // Level is absent from the document, so it takes 4, the value a new template has. Compare cpus
  // below: a new template has 1, but the 0 is given and must not be taken for absent.
  EXPECT_EQ(item["level"], 4);
  EXPECT_EQ(item["cpus"], 0) << "a zero the document gives is kept";
  EXPECT_EQ(item["root_disk"], 10);
  // Imported rules are brought into the same form as those added one at a time: lower case and
  // sorted.
  EXPECT_EQ(Call("GET", P(id, "/network_whitelists")).body["whitelists"][0]["protocol"], ordered_json({"tcp", "udp"}));
  auto volumes = Call("GET", P(id, "/volumes")).body["volumes"];
  // The document lists one volume; the second is the root volume, which the import puts first.
  ASSERT_EQ(volumes.size(), 2u) << volumes.dump();
  EXPECT_EQ(volumes[0]["name"], "-") << "the root volume is added";
  EXPECT_EQ(volumes[1]["size"], 2) << "cut to whole GB";
}

// More entries than one insert statement may carry values for.
std::string ManyEnvs(size_t n) {
  // Builds one member of a JSON object, without braces around it, so callers can place it among
  // others. ManyEnvs(2) gives "envs":[{"key":"K0","value":"v"},{"key":"K1","value":"v"}]. The
  // number makes each key different, so the entries do not clash with each other.
  std::string out = R"("envs":[)";
  for (size_t i = 0; i < n; ++i)
    out += std::string(i ? "," : "") + R"({"key":"K)" + std::to_string(i) + R"(","value":"v"})";
  return out + "]";
}

TEST_F(TemplateApiTest, AnImportOfTwelveThousandEntriesIsStoredWhole) {
  auto r = Call("POST", "/import", {{"name", "n"}, {"template", R"({"name":"import-many",)" + ManyEnvs(12000) + "}"}});
  ASSERT_EQ(r.status, 200) << r.text;
  // Counts the rows in the table, since the reply would look the same if one of several insert
  // statements had been lost. The filter on the template id keeps rows of other tests out.
  EXPECT_EQ(
      Count("SELECT COUNT(*) FROM `template_environments` WHERE `template_id` = ?", {r.body["id"].get<uint64_t>()}),
      12000);
}

TEST_F(TemplateApiTest, AFailedImportLeavesNothingBehind) {
  // Takes the name that one of the cases tries to import again. It has to come before the counts,
  // which must include this template.
  NewTemplate("import-taken");
  const int64_t templates = Count("SELECT COUNT(*) FROM `templates`");
  const int64_t envs = Count("SELECT COUNT(*) FROM `template_environments`");
  // The cases fail at different depths. Some are refused while the document is read; others only
  // when a later list is written, after the template and its environment entries have been stored.
  // Those show that the import is undone as a whole, in the case with 12,000 entries across more
  // than one insert statement.
  struct Case {
    const char* name;
    std::string document;
    long status;
    std::string body;  // empty: only the status and the code are compared
  } cases[] = {
      {"the third list clashes inside itself",
       R"({"name":"import-broken","envs":[{"key":"A","value":"1"}],)"
       R"("share_directories":[{"source":"/a","target":"/b"}],)"
       R"("networks":[{"name":"eth0","ip":"10.0.0.2","netmask":"24","platform_network":"br0"},)"
       R"({"name":"eth0","ip":"10.0.0.3","netmask":"24","platform_network":"br0"}]})",
       400, ""},
      {"the name is taken", R"({"name":"import-taken","envs":[{"key":"A","value":"1"}]})", 400, kExists},
      {"12,000 entries, then a clash",
       R"({"name":"import-many-broken",)" + ManyEnvs(12000) +
           R"(,"networks":[{"name":"eth0","ip":"10.0.0.2","netmask":"24","platform_network":"br0"},)"
           R"({"name":"eth0","ip":"10.0.0.3","netmask":"24","platform_network":"br0"}]})",
       400, ""},
      {"not JSON", "{name", 400, ""},
      {"not an object", "[1]", 400, Invalid("template: not a JSON object")},
      {"a value of the wrong type", R"({"name":"import-typed","level":"high"})", 400, ""},
  };
  for (const auto& c : cases) {
    auto r = Call("POST", "/import", {{"name", "n"}, {"template", c.document}});
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.text;
    // All cases answer 400, so the expected body decides: a taken name gives 1000006 and every
    // other refusal 1000001. If the reply has no code, 0 is compared, which matches neither.
    EXPECT_EQ(r.body.value("code", 0), c.status == 400 && c.body != kExists ? 1000001 : 1000006) << c.name;
    if (!c.body.empty()) EXPECT_EQ(r.text, c.body) << c.name;
  }
  // Sends the first case again to look at its detail. A failed import must leave its name free, so
  // the answer is once more the clash inside the list and not a taken name.
  auto clash = Call("POST", "/import", {{"name", "n"}, {"template", cases[0].document}});
  ASSERT_TRUE(clash.body["details"].is_array()) << clash.text;
  // rfind with position 0 can match at the start only, so this tests a prefix. The rest of the
  // text comes from the database and is not compared.
  EXPECT_EQ(clash.body["details"][0].get<std::string>().rfind("template: networks: Duplicate entry", 0), 0u)
      << clash.text;
  // Both tables are counted over all templates, so rows left behind without a template would be
  // noticed too.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM `templates`"), templates);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM `template_environments`"), envs);
}

// Containers take a template's values over and run with them, so every
// path that stores one checks it as the container routes do: the routes of
// each setting and child, and the import, which stores nothing then.
TEST_F(TemplateApiTest, ValuesNoContainerCouldRunWithAreRefusedOnEveryPath) {
  const uint64_t id = NewTemplate("refusals");
  ASSERT_NE(id, 0u);
  // The export holds the settings and all child lists in one text, so one comparison at the end
  // covers every route tried below.
  const auto before = Call("GET", P(id, "/export")).text;
  // Each body breaks one rule and is otherwise complete, so the detail shows which check refused
  // it. The quota cases, for instance, carry valid priorities, because a priority of 0 would be
  // refused first.
  struct Case {
    const char* method;
    const char* path;
    ordered_json body;
    const char* detail;  // the refusal's detail starts with it
  } routes[] = {
      {"PUT", "/level", {{"level", 99}}, "level must be between 1 and 5"},
      {"PUT", "/level", {{"level", 0}}, "level must be between 1 and 5"},
      {"PUT", "/softstop", {{"timeout", -1}}, "softstop must not be negative"},
      {"PUT", "/quota", {{"cpu_priority", 1}, {"disk_priority", 1}, {"cpus", -1}}, "cpus must not be negative"},
      {"PUT",
       "/quota",
       {{"cpu_priority", 1}, {"disk_priority", 1}, {"memory_limit", -100}},
       "memory_limit must not be negative"},
      {"PUT", "/ipc", {{"enable", true}, {"ipc_name", "../../x;id"}}, "ipc name must be"},
      {"PUT", "/ha", {{"ha_status", true}, {"ha_alert_type", "every"}}, "ha_restart_time_interval must be above 0"},
      {"PUT",
       "/ha",
       {{"ha_status", true}, {"ha_alert_type", "every"}, {"ha_restart_number", -1}, {"ha_restart_time_interval", 60}},
       "ha_restart_number must not be negative"},
      {"POST", "/envs", {{"key", "A=B"}, {"value", "1"}}, "environment key must not"},
      {"POST", "/envs", {{"key", "X\nY"}, {"value", "1"}}, "environment key must not"},
      {"POST", "/shared_directory", {{"source", "relative"}, {"target", "/x"}}, "shared directory source"},
      {"POST", "/shared_directory", {{"source", "/srv"}, {"target", "../x"}}, "shared directory target"},
      {"POST",
       "/networks",
       {{"name", "eth0"}, {"ip", "10.0.0.2;id"}, {"netmask", "24"}, {"platform_network", "br0"}},
       "invalid ip"},
      {"POST", "/keyfiles", {{"absolute_path", "/../../etc/shadow"}, {"delete_protection", true}}, "absolute_path"},
      {"POST", "/procs", {{"absolute_path", "../../bin/sh"}}, "absolute_path"},
      {"POST", "/network_whitelists", {{"cidr", "x; id"}, {"port", 80}, {"protocol", {"tcp"}}}, "cidr must be"},
      {"POST", "/network_whitelists", {{"cidr", "10.0.0.0/8"}, {"port", 80}, {"protocol", {"evil"}}}, "protocol"},
      {"POST",
       "/network_whitelists",
       {{"cidr", "10.0.0.0/8"}, {"port", 80}, {"protocol", {""}}},
       "at least one protocol is required"},
      {"POST", "/network_process_whitelists", {{"process_path", "/../x"}}, "process_path"},
      {"POST",
       "/volumes",
       {{"volume_name", "../../../../tmp/x"}, {"size", 1}, {"endpoint", "/data"}},
       "invalid volume name"},
      {"POST", "/volumes", {{"volume_name", "data"}, {"size", -5}, {"endpoint", "/data"}}, "volume size"},
      {"POST", "/volumes", {{"volume_name", "data"}, {"size", 1}, {"endpoint", "data"}}, "invalid endpoint"},
  };
  for (const auto& c : routes) {
    auto r = Call(c.method, P(id, c.path), c.body);
    EXPECT_EQ(r.status, 400) << c.path << " " << c.body.dump() << ": " << r.text;
    EXPECT_EQ(r.body.value("code", 0), 1000001) << r.text;
    // Asserted before the first detail is read, since the lookup below needs an array.
    ASSERT_TRUE(r.body["details"].is_array()) << r.text;
    // A prefix test: the table gives the start of each message and leaves the rest free to change.
    EXPECT_EQ(r.body["details"][0].get<std::string>().rfind(c.detail, 0), 0u) << c.path << ": " << r.text;
  }
  // A check that ran after the value was stored would answer 400 as well; only this comparison
  // tells the two apart.
  EXPECT_EQ(Call("GET", P(id, "/export")).text, before) << "nothing of a refused value was stored";

  const int64_t templates = Count("SELECT COUNT(*) FROM `templates`");
  // The same rules reached through an import. The detail names the place first, then the rule. A
  // volume that stands first in its document is reported as volumes[1], because the root volume is
  // put before it as volumes[0]; the other lists count from the document, so their first entry is
  // [0]. The documents can share the name "d", since none of them may leave a template that would
  // take it.
  struct Doc {
    const char* what;
    std::string document;
    const char* detail;
  } docs[] = {
      {"level 99", R"({"name":"d","level":99})", "template: level: level must be between 1 and 5"},
      {"cpus -1", R"({"name":"d","cpus":-1})", "template: quota: cpus must not be negative"},
      {"memory -100", R"({"name":"d","memory_limit":-100})", "template: quota: memory_limit must not be negative"},
      {"no name", R"({"level":3})", "template: name: template name is required"},
      {"an ipc path", R"({"name":"d","ipc":"../../x;id"})", "template: ipc: ipc name must be"},
      {"a volume named as a path",
       R"({"name":"d","volumes":[{"name":"../../../../tmp/x","size":1,"endpoint":"/data"}]})",
       "template: volumes[1]: invalid volume name"},
      {"a volume of size -5", R"({"name":"d","volumes":[{"name":"data","size":-5,"endpoint":"/data"}]})",
       "template: volumes[1]: volume size must be at least 1"},
      {"a relative endpoint", R"({"name":"d","volumes":[{"name":"data","size":1,"endpoint":"data"}]})",
       "template: volumes[1]: invalid endpoint"},
      {"a command as cidr", R"({"name":"d","network_whitelist":[{"cidr":"x; id","port":1,"protocol":["tcp"]}]})",
       "template: network_whitelist[0]: cidr must be"},
      {"port 70000", R"({"name":"d","network_whitelist":[{"cidr":"10.0.0.0/8","port":70000,"protocol":["tcp"]}]})",
       "template: network_whitelist[0]: port must be between 0 and 65535"},
      {"protocol evil", R"({"name":"d","network_whitelist":[{"cidr":"10.0.0.0/8","port":1,"protocol":["evil"]}]})",
       "template: network_whitelist[0]: protocol must be tcp, udp or icmp"},
      {"an env key with =", R"({"name":"d","envs":[{"key":"A=B","value":"1"}]})", "template: envs[0]: environment"},
      {"a relative shared directory", R"({"name":"d","share_directories":[{"source":"relative","target":"/x"}]})",
       "template: share_directories[0]: shared directory source"},
      {"a restart number of -1",
       R"({"name":"d","high_availability":true,"ha_alert_type":"every","ha_restart_number":-1,)"
       R"("ha_restart_time_interval":60})",
       "template: high_availability: ha_restart_number must not be negative"},
      {"a restart number of -1 while off", R"({"name":"d","ha_restart_number":-1})",
       "template: high_availability: ha_restart_number must not be negative"},
  };
  for (const auto& d : docs) {
    auto r = Call("POST", "/import", {{"name", "n"}, {"template", d.document}});
    EXPECT_EQ(r.status, 400) << d.what << ": " << r.text;
    ASSERT_TRUE(r.body["details"].is_array()) << d.what << ": " << r.text;
    EXPECT_EQ(r.body["details"][0].get<std::string>().rfind(d.detail, 0), 0u) << d.what << ": " << r.text;
  }
  // Catches a refused document that still left its template row, which a reply with status 400
  // would not reveal.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM `templates`"), templates) << "no refused document left a template";
}

TEST_F(TemplateApiTest, FailureAnswersAndBodyChecks) {
  const uint64_t id = NewTemplate("checks");
  ASSERT_NE(id, 0u);
  // The network, the key file and the volume are made first because the cases need something to
  // clash with or to change. They are asserted, since without them a case would be answered for
  // another reason.
  ASSERT_EQ(Call("POST", P(id, "/networks"),
                 {{"name", "eth0"}, {"ip", "10.0.0.2"}, {"netmask", "24"}, {"platform_network", "br0"}})
                .status,
            200);
  ASSERT_EQ(Call("POST", P(id, "/keyfiles"), {{"absolute_path", "/etc/a"}, {"delete_protection", true}}).status, 200);
  auto made = Call("POST", P(id, "/volumes"), {{"volume_name", "data"}, {"size", 1}, {"endpoint", "/data"}});
  ASSERT_EQ(made.status, 200) << made.text;
  // dump() writes the numeric id as its decimal digits, so this gives a path such as /volumes/12.
  const std::string data = "/volumes/" + made.body["id"].dump();
  // Read after "data" was added. The list is used twice: here to find the root volume, which comes
  // first, and at the end as the state that must not have changed.
  auto volumes = Call("GET", P(id, "/volumes")).body["volumes"];
  const std::string root = "/volumes/" + volumes[0]["id"].dump();
  ASSERT_EQ(volumes[0]["name"], "-");
  const std::string missing = "/987654321";
  const std::string no_protection = Invalid("保护权限不能为空");
  const std::string reserved = Invalid("System volume name and endpoint cannot be used");
  const std::string root_refused = Invalid("System volume cannot be changed or deleted");

  // Each case is expected to fail, so none alters what a later one relies on. The answers are not
  // uniform, and the table holds the differences: a taken network address is a 400 with kExists,
  // but a taken key file path is a 500; deleting a missing template is a 404, but adding an entry
  // to one or exporting it is a 500. `answer` is the whole reply, while `log` is any part of the
  // server's output.
  struct Case {
    const char* name;
    const char* method;
    std::string path;
    ordered_json body;
    long status;
    std::string answer;
    const char* log;  // a line the server logs, or nullptr
  } cases[] = {
      // The special mappings.
      {"name taken", "POST", "", {{"name", "checks"}}, 400, kExists, "template name already exists: checks"},
      {"import of a taken name",
       "POST",
       "/import",
       {{"name", "n"}, {"template", R"({"name":"checks"})"}},
       400,
       kExists,
       "template name already exists: "},
      {"network address taken",
       "POST",
       P(id, "/networks"),
       {{"name", "eth9"}, {"ip", "10.0.0.2"}, {"netmask", "24"}, {"platform_network", "br0"}},
       400,
       kExists,
       "network name already exists: eth9"},
      {"env of a missing template",
       "POST",
       missing + "/envs",
       {{"key", "k"}, {"value", "v"}},
       500,
       kServerError,
       "create env failed: record not found"},
      {"delete of a missing template", "DELETE", missing, nullptr, 404, kNotFound, "template not found: "},
      // Other failures of the service.
      {"key file path taken",
       "POST",
       P(id, "/keyfiles"),
       {{"absolute_path", "/etc/a"}, {"modify_protection", true}},
       500,
       kServerError,
       nullptr},
      {"export of a missing template", "GET", missing + "/export", nullptr, 500, kServerError,
       "export template failed: record not found"},
      // The body checks.
      {"key file without path",
       "POST",
       P(id, "/keyfiles"),
       {{"delete_protection", true}},
       400,
       Invalid("字段不能为空"),
       nullptr},
      {"key file without protection",
       "POST",
       P(id, "/keyfiles"),
       {{"absolute_path", "/etc/b"}},
       400,
       no_protection,
       nullptr},
      {"process without path", "POST", P(id, "/procs"), ordered_json::object(), 400, Invalid("字段不能为空"), nullptr},
      {"volume named as the root",
       "POST",
       P(id, "/volumes"),
       {{"volume_name", "-"}, {"size", 1}, {"endpoint", "/x"}},
       400,
       reserved,
       "container name and endpoint cannot be used"},
      {"volume on the root's mount point",
       "POST",
       P(id, "/volumes"),
       {{"volume_name", "x"}, {"size", 1}, {"endpoint", "/"}},
       400,
       reserved,
       nullptr},
      {"volume changed to the root's mount point",
       "PUT",
       P(id, data),
       {{"volume_name", "data"}, {"size", 1}, {"endpoint", "/"}},
       400,
       reserved,
       nullptr},
      {"root volume changed",
       "PUT",
       P(id, root),
       {{"volume_name", "big"}, {"size", 20}, {"endpoint", "/big"}},
       400,
       root_refused,
       nullptr},
      {"root volume deleted", "DELETE", P(id, root), nullptr, 400, root_refused, nullptr},
      // The path and the body.
      {"id that is no number", "GET", "/abc/envs", nullptr, 400,
       Invalid("strconv.ParseUint: parsing \"abc\": invalid syntax"), nullptr},
      {"child id that is no number", "DELETE", P(id, "/envs/x1"), nullptr, 400,
       Invalid("strconv.ParseUint: parsing \"x1\": invalid syntax"), nullptr},
      {"port out of range",
       "POST",
       P(id, "/network_whitelists"),
       {{"cidr", "10.0.0.0/8"}, {"port", 70000}, {"protocol", {"tcp"}}},
       400,
       Invalid("Key: 'port' Error:Field validation for 'port' failed on the 'max' tag"),
       nullptr},
      {"missing name", "POST", "", ordered_json::object(), 400,
       Invalid("Key: 'name' Error:Field validation for 'name' failed on the 'required' tag"), nullptr},
  };
  for (const auto& c : cases) {
    auto r = Call(c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.text;
    EXPECT_EQ(r.text, c.answer) << c.name;
    // Where the client gets a general message, the cause is in the log. The search covers all the
    // server has written since it started, so a text is most telling when it names something from
    // this test, such as eth9.
    if (c.log) EXPECT_NE(srv_->process().Out().find(c.log), std::string::npos) << c.name;
  }
  // The refused volume changes changed nothing.
  EXPECT_EQ(Call("GET", P(id, "/volumes")).body["volumes"], volumes);
}

TEST_F(TemplateApiTest, IpcsAndImportAreNeverTakenForAnId) {
  // Two nodes, the first with two IPC groups.
  std::vector<storage::db::models::Node> nodes(2);
  for (size_t i = 0; i < nodes.size(); ++i) {
    nodes[i].Name = "ipc-n" + std::to_string(i);
    nodes[i].IP = "127.0.0.4" + std::to_string(i);
    ASSERT_TRUE(nodes[i].Create(**db_).Ok());
  }
  // Read after Create, when the ids are known. They are kept as text because an IPC row refers to
  // its node by the decimal text of the id.
  const std::string n1 = std::to_string(nodes[0].ID), n2 = std::to_string(nodes[1].ID);
  for (const char* name : {"g1", "g2"}) {
    storage::db::models::Ipc ipc;
    ipc.NodeID = n1;
    ipc.Name = name;
    ASSERT_TRUE(ipc.Create(**db_).Ok());
  }
  auto ipcs = Call("GET", "/ipcs");
  ASSERT_EQ(ipcs.status, 200) << ipcs.text;
  // Without these flags the loop would pass for a list that contains neither node, because its
  // checks run only for a match.
  bool seen1 = false, seen2 = false;
  for (const auto& item : ipcs.body["all"]) {
    // The reply gives the node's id as a number, so it is turned into text for the comparison.
    // Other nodes in the list are allowed and skipped.
    if (std::to_string(item["node_id"].get<uint64_t>()) == n1) {
      seen1 = true;
      // Asserted, because the two lines below read both elements by index.
      ASSERT_EQ(item["ipcs"].size(), 2u);
      EXPECT_EQ(item["ipcs"][0]["name"], "g1");
      EXPECT_EQ(item["ipcs"][1]["name"], "g2");
    }
    if (std::to_string(item["node_id"].get<uint64_t>()) == n2) {
      seen2 = true;
      // A node without groups still appears in the reply, with an empty list and not null.
      EXPECT_EQ(item["ipcs"], ordered_json::array());
    }
  }
  EXPECT_TRUE(seen1 && seen2) << ipcs.text;

  // "/import" is the import: its body is checked, not an id.
  EXPECT_EQ(Call("POST", "/import", ordered_json::object()).text,
            Invalid("Key: 'name' Error:Field validation for 'name' failed on the 'required' tag"));
}

TEST_F(TemplateApiTest, RoleRules) {
  const uint64_t id = NewTemplate("roles");
  ASSERT_NE(id, 0u);
  // The same answer is expected on all routes for both refused roles, so the reply does not depend
  // on whether the template exists or the body is valid.
  const std::string forbidden = R"({"code":1000009,"msg":"鉴权失败，token错误"})";
  struct Case {
    const char* role;
    bool allowed;
  } roles[] = {{"admin", true}, {"user", true}, {"securitor", false}, {"auditor", false}};
  // The roles work on the same template, which the admin made above, so a refusal comes from the
  // role and not from a missing template.
  for (const auto& c : roles) {
    SCOPED_TRACE(c.role);
    // Made inside the loop because the last body depends on the role. The names role-admin and
    // role-user differ, so the second allowed role is not refused for a name the first has already
    // taken.
    struct Route {
      const char* method;
      std::string path;
      ordered_json body;
    } routes[] = {
        {"GET", "?name=roles", nullptr},
        {"GET", P(id, "/envs"), nullptr},
        {"PUT", P(id, "/debug"), {{"enable", true}}},
        {"GET", "/ipcs", nullptr},
        {"POST", "", {{"name", std::string("role-") + c.role}}},
    };
    for (const auto& r : routes) {
      auto reply = Call(r.method, r.path, r.body, c.role);
      // For an allowed role the status is enough, as the replies differ by route; a refusal has
      // one fixed text and is compared in full.
      if (c.allowed) {
        EXPECT_EQ(reply.status, 200) << r.method << " " << r.path << ": " << reply.text;
      } else {
        EXPECT_EQ(reply.status, 403) << r.method << " " << r.path;
        EXPECT_EQ(reply.text, forbidden);
      }
    }
  }
}

}  // namespace
