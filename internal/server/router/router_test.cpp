// The router in memory: the table itself, the matching rules, redirects,
// 404, recovery and CORS, the token answers of Auth, and every route of the
// table against every role.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "internal/server/api/middleware/middleware.h"
#include "internal/server/router/router.h"
#include "internal/server/service/auth/token.h"
#include "internal/server/service/service-common/clients.h"
#include "pkg/config/config.h"
#include "pkg/logger/logger.h"
#include "pkg/storage/db/db.h"
#include "pkg/web/testing.h"
#include "tests/support/bcrypt.h"
#include "tests/support/https.h"

namespace server::router {
namespace {

using namespace std::chrono_literals;
namespace auth = service::auth;

// The role sweep and the version test both loop over these names. A name added here also needs its
// rights in AreaAccess, since Expected answers false for a role it does not find there, and it
// needs the factor 4 in the sweep's final count changed.
const std::vector<std::string> kRoles = {"admin", "securitor", "auditor", "user"};

// Requests run in memory through the real chain and the real Auth, but the row's handler is a stub
// that describes the match as JSON. A 200 therefore proves which row was chosen and what Auth let
// through, and says nothing about the real handlers; those are reached through NewRouter in the
// last test.
class RouterTest : public ::testing::Test {
 protected:
  // The router's dependencies: a pool that is never reached, a test key and
  // a user check that accepts everybody.
  static api::Deps Deps(api::UserCheck check = [](uint64_t) { return errcode::Status::OK(); }) {
    // Deps hands out addresses of cfg and clients and the pointer held by db, so all three are
    // statics that outlive the engines built from them. They are made on the first call and shared
    // by later ones; what differs between calls is the user check.
    static const config::ServerConfig cfg = [] {
      config::ServerConfig c;
      // Token signs with this same text, and Send hashes the access code set on the next line.
      // Changing one side alone makes Auth refuse the tokens, or the command-line routes refuse
      // the signature.
      c.Token.SigningKey = "router-test-key";
      c.CliAccessCode = "router-test-cli";
      return c;
    }();
    static const auto db = storage::db::DB::Unconnected({});
    static service::service_common::Clients clients(cfg.Server);
    api::Deps d;
    d.db = db.get();
    d.config = &cfg;
    d.clients = &clients;
    d.user_check = std::move(check);
    // The stub handlers never use the hooks, but NewRouter refuses dependencies without them, so
    // they are filled in for the tests that build the real engine. No background pool is passed.
    d.container_hooks = ContainerHooks(*db, clients, nullptr);
    return d;
  }

  // Every row answers with its handler's name, the matched pattern, its
  // parameters and the caller that Auth stored.
  static web::EnginePtr StubEngine(const api::Deps& deps = Deps()) {
    // BuildEngine calls this for a row of the table and keeps the returned chain. The name is
    // copied into a string which the handler captures by value, because the handler runs long
    // after this call has returned.
    auto e = BuildEngine(deps, [](const RouteGroup&, const Route& r) -> web::HandlersChain {
      std::string name(r.handler.name);
      return {[name](web::Context& c) {
        // Any stubbed route can be made to fail with "?panic=1". The throw comes before a reply is
        // written, so the recovery step can still answer 500 with an empty body.
        if (c.Query("panic") == "1") throw std::runtime_error("handler failed");
        nlohmann::ordered_json j;
        j["handler"] = name;
        j["route"] = c.FullPath();
        // A route without parameters never creates the "params" key. Reading it from the parsed
        // body then gives JSON null, which is why such cases expect nullptr and not an empty
        // object.
        for (const auto& [k, v] : c.Params()) j["params"][k] = v;
        const web::Caller* caller = c.GetCaller();
        // "none" shows that the request passed without a stored caller, as on the whitelisted
        // routes, even when a token was sent. Otherwise name and id are joined, for example
        // "auditor-name#9".
        j["caller"] = caller ? caller->name + "#" + std::to_string(caller->id) : "none";
        c.JSON(200, j);
      }};
    });
    EXPECT_TRUE(e.Ok()) << e.Message();
    return *e;
  }

  // The name is derived from the role and the id defaults to 9, so Token("user") makes the stub
  // report "user-name#9". A negative life gives a token that has already expired while its
  // signature is still valid.
  static std::string Token(const std::string& role, std::chrono::seconds life = 1h, uint64_t id = 9) {
    return "Bearer " + *auth::Generate("router-test-key", utils::SystemNow(), role + "-name", id, role, life);
  }

  // Every request carries the command-line signature, which only the three
  // command-line routes read.
  static web::TestReply Send(const web::Engine& e, std::string method, std::string target, std::string auth_header = "",
                             web::HeaderList headers = {}) {
    // Bcrypt is slow by design, so the hash is made once and reused; the role sweep alone sends
    // close to a thousand requests.
    static const std::string signature = testsupport::Bcrypt("router-test-cli");
    // An empty auth_header leaves the Authorization header out altogether, which is the "no token"
    // case, rather than sending it with an empty value.
    if (!auth_header.empty()) headers.emplace_back("Authorization", auth_header);
    headers.emplace_back("X-Signature", signature);
    return web::ServeForTest(e, {.method = std::move(method), .target = std::move(target), .headers = headers});
  }

  // With exceptions turned off, a body that is not JSON, such as "404 page not found", gives a
  // discarded value. Its contains() is false, but indexing it by key throws, so check the status
  // first where a test reads keys.
  static nlohmann::json Body(const web::TestReply& r) { return nlohmann::json::parse(r.body, nullptr, false); }

  // Googletest makes a new fixture object for each test, so this engine is built anew every time.
  // Tests that need another user check build a second engine of their own.
  web::EnginePtr engine_ = StubEngine();
};

// The numbers are pinned on purpose, so a new row must be counted here. They agree with each
// other: 54 + 51 + 39 + 27 = 171 audited routes, one per tag, which leaves 25 of the 196 without
// an audit tag. The groups are compared as a vector, so their order counts too.
TEST_F(RouterTest, TheTableHoldsEveryRouteOnceWithItsOwnTag) {
  size_t routes = 0;
  std::map<std::string, int> audited_by_method;
  std::set<std::string_view> tags;
  std::vector<std::string_view> groups;
  for (const auto& g : Table()) {
    groups.push_back(g.path);
    for (const auto& r : g.routes) {
      ++routes;
      if (!r.audit.Audited()) continue;
      ++audited_by_method[std::string(r.method)];
      EXPECT_TRUE(tags.insert(r.audit.tag).second) << r.audit.tag << " serves two routes";
    }
  }
  EXPECT_EQ(routes, 196u) << "195 in the groups and the greeting";
  EXPECT_EQ(tags.size(), 171u);
  EXPECT_EQ(audited_by_method, (std::map<std::string, int>{{"GET", 54}, {"PUT", 51}, {"POST", 39}, {"DELETE", 27}}));
  EXPECT_EQ(groups, (std::vector<std::string_view>{"", "/nodes", "/containers", "/users", "/images", "/approves",
                                                   "/metrics", "/version", "/audits", "/settings", "/templates"}));
}

// At each segment the literal branch is tried first, and the search steps back when it leads
// nowhere. "/nodes/platform_networks/keyfiles" enters the literal, finds no keyfiles below it, and
// returns to ":id" with the value "platform_networks". By the same rule "/containers/nodes/clirun"
// is InstallContainer with node_id "clirun", not CliRun for a container named "nodes".
TEST_F(RouterTest, LiteralSegmentsWinOverParametersWithBacktracking) {
  struct Case {
    const char* method;
    const char* target;
    const char* handler;
    nlohmann::json params;
  } cases[] = {
      {"GET", "/api/v1/nodes/platform_networks", "GetAllPlatformNetworks of Node", nullptr},
      {"GET", "/api/v1/nodes/7", "GetNodeDetail of Node", {{"id", "7"}}},
      {"GET", "/api/v1/nodes/7/keyfiles", "GetNodeKeyFileList of Node", {{"id", "7"}}},
      {"GET", "/api/v1/nodes/platform_networks/keyfiles", "GetNodeKeyFileList of Node", {{"id", "platform_networks"}}},
      {"PUT", "/api/v1/nodes/5/message/readed", "UpdateNodeAlertsMessage of Node", {{"id", "5"}}},
      {"PUT", "/api/v1/nodes/5/message/9", "UpdateNodeAlertMessage of Node", {{"id", "5"}, {"alert_id", "9"}}},
      {"POST", "/api/v1/containers/nodes/clirun", "InstallContainer of CRI", {{"node_id", "clirun"}}},
      {"POST", "/api/v1/containers/nodes/clistop", "InstallContainer of CRI", {{"node_id", "clistop"}}},
      {"POST", "/api/v1/containers/nodes/clirestart", "InstallContainer of CRI", {{"node_id", "clirestart"}}},
      {"POST", "/api/v1/containers/web/clirun", "CliRun of CRI", {{"name", "web"}}},
      {"POST", "/api/v1/containers/nodes/nodes/3/stop", "StopContainer of CRI", {{"name", "nodes"}, {"node_id", "3"}}},
      {"POST", "/api/v1/containers/nodes/3/templates", "CreateContainerFromTemplate of CRI", {{"node_id", "3"}}},
      {"GET", "/api/v1/users/captcha", "GetCaptcha of User", nullptr},
      {"GET", "/api/v1/users/7", "Get of User", {{"id", "7"}}},
      {"GET", "/api/v1/users", "List of User", nullptr},
      {"PUT", "/api/v1/templates/4/access_control", "UpdateTemplateAccessControl of Template", {{"id", "4"}}},
      {"GET", "/api/v1/templates/ipcs", "ListAllIpc of Template", nullptr},
      {"POST", "/api/v1/templates/import", "ImportTemplate of Template", nullptr},
      {"GET", "/api/v1/templates/4/export", "ExportTemplate of Template", {{"id", "4"}}},
      {"PUT", "/api/v1/templates/4", "UpdateTemplate of Template", {{"id", "4"}}},
      {"DELETE", "/api/v1/templates/4/volumes/9", "DeleteVolume of Template", {{"id", "4"}, {"volume_id", "9"}}},
      {"GET", "/api/v1/templates/ipcs/envs", "ListEnv of Template", {{"id", "ipcs"}}},
      {"POST", "/api/v1/templates/import/networks", "CreateNetwork of Template", {{"id", "import"}}},
      {"POST",
       "/api/v1/templates/nodes/3/containers/web",
       "GenerateTemplateFromContainer of CRI",
       {{"node_id", "3"}, {"container_name", "web"}}},
      {"PUT",
       "/api/v1/containers/web/nodes/3/access_control",
       "EditAccessControl of CRI",
       {{"name", "web"}, {"node_id", "3"}}},
      {"GET", "/api/v1/containers/thrift/0b6a", "GetCriInfo of CRI", {{"uuid", "0b6a"}}},
      {"GET", "/api/v1/nodes/thrift/a%20b", "GetNodeIDByName of Node", {{"name", "a b"}}},
  };
  for (const auto& c : cases) {
    auto r = Send(*engine_, c.method, c.target, Token("admin"));
    // This stops the test at the first wrong status, because the lines below index the body by key
    // and a plain-text error reply has none.
    ASSERT_EQ(r.status, 200) << c.target << ": " << r.body;
    EXPECT_EQ(Body(r)["handler"], c.handler) << c.target;
    EXPECT_EQ(Body(r)["params"], c.params) << c.target;
  }
  // Below "/nodes/thrift" these words are plain names. "/nodes/thrift/keyfiles" would also fit
  // ":id" followed by keyfiles with the id "thrift", but the literal "thrift" comes first and
  // leads to a match, so the search never steps back.
  for (const char* under : {"keyfiles", "backups", "ipcs", "networks", "process_whitelist", "process_whitelist_enable",
                            "threshold", "messages", "maxcontainers"}) {
    auto r = Send(*engine_, "GET", std::string("/api/v1/nodes/thrift/") + under, Token("admin"));
    EXPECT_EQ(Body(r)["handler"], "GetNodeIDByName of Node") << under;
    EXPECT_EQ(Body(r)["params"]["name"], under);
  }
}

// Slash redirects are answered ahead of the global chain, so they carry no CORS headers and leave
// no request log line; GET gets 301 and POST 307, which keeps the method and body. Unmatched
// paths, refused targets and OPTIONS do pass the chain. "/api/v1/indexes" without a token is 404
// and not 401, since Auth belongs to the matched routes of the group. OPTIONS is answered before
// the redirect rule, even with a trailing slash or a forged token.
TEST_F(RouterTest, RedirectsNotFoundOptionsRefusedTargetsAndRecovery) {
  std::ostringstream log;
  logger::SetOutputForTest(log);
  const std::string admin = Token("admin");
  struct Case {
    const char* method;
    const char* target;
    std::string token;
    int status;
    const char* location;  // for redirects
    const char* body;      // nullptr: not compared
    bool cors;             // the five CORS headers are present
    bool logged;
  } cases[] = {
      {"GET", "/api/v1/nodes/", "", 301, "/api/v1/nodes", "", false, false},
      {"POST", "/api/v1/nodes/", "", 307, "/api/v1/nodes", "", false, false},
      {"GET", "/api/v1/nodes/5/", admin, 301, "/api/v1/nodes/5", "", false, false},
      {"GET", "/api/v1/version/?a=1", "", 301, "/api/v1/version?a=1", "", false, false},
      {"GET", "/api/v1/users/captcha/", "", 301, "/api/v1/users/captcha", "", false, false},
      {"GET", "/api/v1/indexes", "", 404, nullptr, "404 page not found", true, true},
      {"GET", "/api/v1/indexes", admin, 404, nullptr, "404 page not found", true, true},
      {"PATCH", "/api/v1/nodes", admin, 404, nullptr, "404 page not found", true, true},
      {"HEAD", "/api/v1/images/3/download", admin, 404, nullptr, nullptr, true, true},
      {"GET", "/swagger/index.html", "", 404, nullptr, "404 page not found", true, true},
      {"OPTIONS", "/api/v1/nodes", "", 204, nullptr, "", true, true},
      {"OPTIONS", "/api/v1/nodes/", admin, 204, nullptr, "", true, true},
      {"OPTIONS", "/anything/else", "Bearer forged", 204, nullptr, "", true, true},
      {"GET", "/api/v1/nodes/../users", admin, 400, nullptr, "400 bad request", true, true},
      {"GET", "/api/v1/nodes/%2e%2e/users/7", admin, 400, nullptr, "400 bad request", true, true},
      {"POST", "/api/v1/containers/a%2Fb/clirun", "", 400, nullptr, "400 bad request", true, true},
      {"GET", "/api/v1/version?panic=1", admin, 500, nullptr, "", true, true},
      {"GET", "/api/v1/version", admin, 200, nullptr, nullptr, true, true},
  };
  for (const auto& c : cases) {
    // The stream is emptied before each request so that a "[WEB]" line found below belongs to this
    // case and not to an earlier one.
    log.str("");
    auto r = Send(*engine_, c.method, c.target, c.token);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    if (c.location) EXPECT_EQ(r.Header("Location"), c.location) << c.target;
    if (c.body) EXPECT_EQ(r.body, c.body) << c.method << " " << c.target;
    EXPECT_EQ(r.HasHeader("Access-Control-Allow-Origin"), c.cors) << c.method << " " << c.target;
    // Buffered log lines must reach the stream before it is read, or a logged request could look
    // unlogged.
    logger::Flush();
    EXPECT_EQ(log.str().find("[WEB]") != std::string::npos, c.logged) << c.method << " " << c.target << log.str();
  }
  // The logger still writes to the local stream, so it is set up again before that stream goes out
  // of scope.
  logger::NewLogger(0);
}

// The whole header list is compared, so an extra header fails this test as surely as a missing
// one. The redirect test above looks for one of the headers and would not notice.
TEST_F(RouterTest, CorsHeadersAreExact) {
  auto r = Send(*engine_, "OPTIONS", "/api/v1/users/login");
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(r.headers, testsupport::CorsHeaders());
}

TEST_F(RouterTest, AuthAnswers) {
  const std::string expired = Token("admin", -1s);
  std::string forged = Token("admin");
  // The last character carries two unused bits; the one before it is all
  // signature.
  char& sig = forged[forged.size() - 2];
  // Choosing between two letters guarantees a change: an 'A' becomes 'B' and anything else becomes
  // 'A'. Writing a fixed letter would leave the token valid whenever it already stood there.
  sig = sig == 'A' ? 'B' : 'A';
  // Seven is the length of "Bearer " with its space. The bare token is accepted as it is, while
  // the same token after a lower-case "bearer " is refused, so the prefix is matched by exact
  // case.
  const std::string bare_token = Token("user").substr(7);
  const nlohmann::json kTokenError = {{"code", 1000003}, {"msg", "鉴权失败，token错误"}};
  const nlohmann::json kTimeout = {{"code", 1000004}, {"msg", "鉴权失败，token超时"}};
  // The text is the same as that of kTokenError; the code and the 403 status tell a refused role
  // from a bad token.
  const nlohmann::json kForbidden = {{"code", 1000009}, {"msg", "鉴权失败，token错误"}};
  struct Case {
    const char* name;
    const char* method;
    const char* target;
    std::string authorization;
    int status;
    nlohmann::json body;  // the refusal, or the caller the handler saw
  } cases[] = {
      {"no token", "GET", "/api/v1/version", "", 401, kTokenError},
      {"expired", "GET", "/api/v1/version", expired, 401, kTimeout},
      {"forged", "GET", "/api/v1/version", forged, 401, kTokenError},
      {"lower-case bearer", "GET", "/api/v1/version", "bearer " + bare_token, 401, kTokenError},
      {"no prefix at all", "GET", "/api/v1/version", bare_token, 200, "user-name#9"},
      {"unknown role", "GET", "/api/v1/version", Token("root"), 403, kForbidden},
      {"query takes no part", "GET", "/api/v1/version?x=1", Token("securitor"), 200, "securitor-name#9"},
      {"query on a whitelisted path", "GET", "/api/v1/users/captcha?t=1", "", 200, "none"},
      {"index without a token", "GET", "/api/v1/index", "", 401, kTokenError},
      {"index with an expired token", "GET", "/api/v1/index", expired, 401, kTimeout},
      {"index with a token", "GET", "/api/v1/index", Token("admin"), 403, kForbidden},
      {"auditor may read", "GET", "/api/v1/audits", Token("auditor"), 200, "auditor-name#9"},
      {"auditor may not change nodes", "PUT", "/api/v1/nodes/7", Token("auditor"), 403, kForbidden},
      {"login ignores an expired token", "POST", "/api/v1/users/login", expired, 200, "none"},
      {"login ignores a forged token", "POST", "/api/v1/users/login", forged, 200, "none"},
      {"refresh needs a token", "PUT", "/api/v1/users/token", "", 401, kTokenError},
  };
  for (const auto& c : cases) {
    auto r = Send(*engine_, c.method, c.target, c.authorization);
    EXPECT_EQ(r.status, c.status) << c.name;
    auto j = Body(r);
    // A reply from the stub has a "caller" and is compared by that string alone; a refusal has
    // none and is compared as a whole object, code and message together.
    EXPECT_EQ(j.contains("caller") ? j["caller"] : j, c.body) << c.name << ": " << r.body;
  }
}

TEST_F(RouterTest, UserCheckAndOwnUserParameter) {
  // The result of the check decides the status: an ordinary failure (13) becomes 401, ServerError
  // (14) becomes 500, and an empty Status (15) counts as OK and lets the request through.
  auto e = StubEngine(Deps([](uint64_t id) -> errcode::Status {
    if (id == 13) return errcode::Status::Fail("user 13 is locked");
    if (id == 14) return errcode::ServerError;
    return {};
  }));
  EXPECT_EQ(Send(*e, "GET", "/api/v1/version", Token("admin", 1h, 13)).status, 401);
  EXPECT_EQ(Send(*e, "GET", "/api/v1/version", Token("admin", 1h, 14)).status, 500);
  EXPECT_EQ(Send(*e, "GET", "/api/v1/version", Token("admin", 1h, 15)).status, 200);

  // A login-token step that would let every user in is never built.
  api::Deps unchecked = Deps();
  unchecked.user_check = nullptr;
  EXPECT_FALSE(api::middleware::Auth(unchecked).Ok());
  EXPECT_FALSE(NewRouter(unchecked).Ok());
  // Nor a container life cycle without its network and volume steps.
  api::Deps unhooked = Deps();
  unhooked.container_hooks = nullptr;
  EXPECT_FALSE(NewRouter(unhooked).Ok());

  // No route of the table has a "userid" parameter; a route that has one
  // lets a caller act on itself only, unless it is an admin.
  auto own = web::New();
  auto v1 = own->NewGroup("/api/v1");
  v1.Use(*api::middleware::Auth(Deps()));
  v1.Handle("GET", "/users/:userid/detail", {[](web::Context& c) { c.String(200, "ok"); }});
  struct Case {
    std::string role;
    const char* target;
    int status;
  } cases[] = {
      {"auditor", "/api/v1/users/9/detail", 200},
      {"auditor", "/api/v1/users/8/detail", 403},
      {"auditor", "/api/v1/users/x9/detail", 400},
      {"admin", "/api/v1/users/8/detail", 200},
  };
  // The tokens carry the default id 9. The auditor may therefore read user 9 but not user 8, "x9"
  // is refused as malformed with 400 before any comparison of owners, and the admin may read user
  // 8.
  for (const auto& c : cases) EXPECT_EQ(Send(*own, "GET", c.target, Token(c.role)).status, c.status) << c.target;
}

// On an I/O thread the login-token step answers from the peek alone: a
// route that never blocks runs there when the user's status is known, and
// everything else goes on to a worker, where the check may wait.
TEST_F(RouterTest, ChainsThatNeverBlockRunOnTheIoThreadWhenTheUserStatusIsKnown) {
  int checks = 0;
  api::Deps d = Deps([&](uint64_t) {
    ++checks;
    return errcode::Status::OK();
  });
  // The peek has three answers: a known good user, a known refusal, and nullopt for a status that
  // would need waiting. User 13 is refused with 401 right on the I/O thread without a call of the
  // check; user 10 is unknown, so the request is deferred and the check runs once.
  d.user_peek = [](uint64_t id) -> std::optional<errcode::Status> {
    if (id == 9) return errcode::Status::OK();
    if (id == 13) return errcode::Status(errcode::UnauthorizedTokenError);
    return std::nullopt;
  };
  auto e = StubEngine(d);
  struct Case {
    const char* target;
    uint64_t user;
    int status;
    bool deferred;
    int checks;
  } cases[] = {
      {"/api/v1/version", 9, 200, false, 0},
      {"/api/v1/version", 13, 401, false, 0},
      {"/api/v1/version", 10, 200, true, 1},  // not known: the worker waits for the check
      {"/api/v1/users", 9, 200, true, 1},     // a route that may block never runs there
  };
  for (const auto& c : cases) {
    // The counter is shared by all requests to this engine, so it restarts at zero for each case.
    checks = 0;
    auto r = web::ServeForTest(
        *e, {.target = c.target, .headers = {{"Authorization", Token("admin", 1h, c.user)}}, .io_thread = true});
    EXPECT_EQ(r.status, c.status) << c.target << " " << c.user;
    EXPECT_EQ(r.deferred, c.deferred) << c.target << " " << c.user;
    EXPECT_EQ(checks, c.checks) << c.target << " " << c.user;
  }
  // The stub chains hold no audit step, so requests to them could not reveal an audited row marked
  // kNever. The table itself is searched instead.
  for (const auto& group : Table())
    for (const auto& route : group.routes)
      if (route.blocking == web::Blocking::kNever)
        EXPECT_FALSE(route.audit.Audited()) << group.path << route.path << ": an audited route writes its record";
}

// Who may call what, written from the areas' point of view rather than as
// the rule lists: a second description of the same access that the rules
// must agree with on every route.
struct Access {
  std::set<std::string> any;                             // roles with every method
  std::map<std::string, std::set<std::string>> methods;  // roles with some methods
};
// Expected looks groups up with at(), which throws for an unknown one, so a new group needs an
// entry here. The empty entry for "" means that no role may call the greeting.
const std::map<std::string, Access>& AreaAccess() {
  static const std::map<std::string, Access> m = {
      {"/nodes", {{"admin", "user"}, {{"auditor", {"GET"}}}}},
      {"/containers", {{"admin", "user"}, {{"auditor", {"GET"}}}}},
      {"/users", {{"admin"}, {{"auditor", {"GET"}}}}},
      {"/images", {{"admin", "user"}, {{"securitor", {"GET"}}}}},
      {"/approves", {{"securitor"}, {{"admin", {"GET"}}, {"user", {"GET"}}}}},
      {"/metrics", {{}, {{"admin", {"GET"}}, {"user", {"GET"}}}}},
      {"/version", {{"admin", "securitor", "auditor", "user"}, {}}},
      {"/audits", {{"auditor"}, {}}},
      {"/settings", {{"securitor"}, {}}},
      {"/templates", {{"admin", "user"}, {}}},
      {"", {}},
  };
  return m;
}

// The path is the table's pattern, such as "/:id", not a concrete target. The exceptions come
// before the area rights: "user" has no rights in "/users" yet may PUT "/passwd", and "admin" may
// only GET in "/approves" except on "/:id", where every method is allowed.
bool Expected(const std::string& role, const std::string& group, const std::string& method, const std::string& path) {
  // Every role may read a single user, change its own password and
  // refresh its token; only the changes of one approval by its id are open
  // to the roles that may read approvals.
  if (group == "/users" && ((method == "GET" && path == "/:id") || (method == "PUT" && path == "/passwd") ||
                            (method == "PUT" && path == "/token")))
    return true;
  if (group == "/approves" && (role == "admin" || role == "user") && path == "/:id") return true;
  const Access& a = AreaAccess().at(group);
  if (a.any.count(role)) return true;
  auto it = a.methods.find(role);
  return it != a.methods.end() && it->second.count(method);
}

// Keys are the group, a space and the pattern, as in "/users /login". A whitelisted route must
// answer 200 without a token and report the caller "none" even when one is sent. The three
// command-line routes count only for POST, and there the signature added by Send takes the token's
// place.
bool Whitelisted(const std::string& group, const std::string& method, const std::string& path) {
  static const std::set<std::string> kOpen = {"/users /login",      "/users /logout",          "/users /captcha",
                                              "/audits /ws/record", "/nodes /messages/listen", "/nodes /messages/safe"};
  static const std::set<std::string> kPostOnly = {"/containers /:name/clirun", "/containers /:name/clistop",
                                                  "/containers /:name/clirestart"};
  std::string key = group + " " + path;
  return kOpen.count(key) || (method == "POST" && kPostOnly.count(key));
}

TEST_F(RouterTest, EveryRouteAgainstEveryRole) {
  std::map<std::string, std::string> tokens;
  for (const auto& role : kRoles) tokens[role] = Token(role);
  // Parameters get plain values; the settings name is the one the
  // securitor's rules name.
  auto concrete = [](const std::string& group, std::string path) {
    // For example "/:name/nodes/:node_id" in "/containers" becomes
    // "/api/v1/containers/web/nodes/3", and "/:id" becomes "/7". The matches point into path,
    // which is this lambda's own copy and so lives as long as they do.
    static const std::regex param(":([a-z_]+)");
    std::string out;
    std::sregex_iterator it(path.begin(), path.end(), param), end;
    size_t last = 0;
    for (; it != end; ++it) {
      out += path.substr(last, it->position() - last);
      std::string name = (*it)[1];
      out += name == "name" ? (group == "/settings" ? "manualApprove" : "web") : name == "node_id" ? "3" : "7";
      last = it->position() + it->length();
    }
    // The text after the last parameter is added here. Without any parameter last is still 0, so
    // the whole path is taken unchanged.
    return "/api/v1" + group + out + path.substr(last);
  };
  size_t checked = 0;
  for (const auto& g : Table()) {
    std::string group(g.path);
    for (const auto& route : g.routes) {
      std::string method(route.method), path(route.path);
      std::string target = concrete(group, path);
      bool open = Whitelisted(group, method, path);
      auto anonymous = Send(*engine_, method, target);
      EXPECT_EQ(anonymous.status, open ? 200 : 401) << method << " " << target << " without a token";
      for (const auto& role : kRoles) {
        // The condition groups as (open or Expected) and then picks the status. A refusal is 403
        // here and not 401, because the token itself is valid.
        int want = open || Expected(role, group, method, path) ? 200 : 403;
        auto r = Send(*engine_, method, target, tokens[role]);
        EXPECT_EQ(r.status, want) << role << " " << method << " " << target;
        if (r.status == 200) {
          // The status alone could come from a neighbouring row that also fits the target; the
          // handler's name proves that the filled-in pattern reached its own row.
          EXPECT_EQ(Body(r)["handler"], route.handler.name) << method << " " << target;
          EXPECT_EQ(Body(r)["caller"], open ? "none" : role + "-name#9") << method << " " << target;
        }
        ++checked;
      }
    }
  }
  // This guards the sweep itself: 196 routes times 4 roles is 784 checks, so a loop that skipped
  // rows could not pass unnoticed.
  EXPECT_EQ(checked, 196u * 4);
  // A setting the securitor's rules do not name is nobody's.
  for (const auto& role : kRoles)
    EXPECT_EQ(Send(*engine_, "PUT", "/api/v1/settings/other", tokens[role]).status, 403) << role;
}

TEST_F(RouterTest, RealHandlersOfThisArea) {
  auto built = NewRouter(Deps());
  ASSERT_TRUE(built.Ok()) << built.Message();
  const web::EnginePtr& e = *built;
  for (const auto& role : kRoles) {
    auto r = Send(*e, "GET", "/api/v1/version", Token(role));
    EXPECT_EQ(r.status, 200) << role;
    // The body is compared as text, so the order of the keys and the empty runtime version are
    // part of the expected answer. The version handler can be served for real here because it
    // needs nothing from the unconnected database.
    EXPECT_EQ(r.body, R"({"platform_version":"v1.0.0","container_runtime_version":""})");
    EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
  }
  EXPECT_EQ(Send(*e, "GET", "/api/v1/containers", Token("admin")).status, 404) << "a path of no route is not served";

  // The greeting is behind Auth, which refuses every role; its handler
  // alone answers and logs the empty namespace.
  std::ostringstream log;
  logger::SetOutputForTest(log);
  auto plain = web::New();
  // This relies on the greeting being the first row of the first group, an order the table test
  // pins. Its bind is given a null HandlersPtr, so it must build the handler without touching the
  // handler groups.
  plain->Handle("GET", "/index", {Table().front().routes.front().handler.bind(nullptr)});
  auto r = web::ServeForTest(*plain, {.target = "/index"});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "Welcome");
  EXPECT_NE(log.str().find("\tnamespace: \n"), std::string::npos) << log.str();
  logger::NewLogger(0);
}

}  // namespace
}  // namespace server::router
