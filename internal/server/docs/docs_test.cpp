// The REST description against the router's table it is made from, the
// checked-in copy against a fresh one, and the development-mode page.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "internal/server/docs/docs.h"
#include "internal/server/docs/page_engine_test_support.h"
#include "internal/server/router/operation_docs.h"
#include "internal/server/router/router.h"
#include "internal/server/service/service-common/clients.h"
#include "pkg/logger/logger.h"
#include "pkg/storage/db/db.h"
#include "pkg/utils/task_pool.h"
#include "pkg/web/testing.h"
#include "tests/support/rest_schema.h"

namespace server::docs {
namespace {

using Json = nlohmann::json;

Json Doc() { return Json::parse(ReadDoc(router::Operations())); }

std::string Lower(std::string s) {
  for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

TEST(DocsTest, CheckedInCopyIsWhatTheTableGives) {
  const char* src = std::getenv("PELARIX_SOURCE_DIR");
  ASSERT_NE(src, nullptr);
  std::ifstream in(std::string(src) + "/internal/server/docs/swagger.json", std::ios::binary);
  ASSERT_TRUE(in) << "internal/server/docs/swagger.json is missing";
  std::stringstream have;
  have << in.rdbuf();
  EXPECT_TRUE(have.str() == ReadDoc(router::Operations()))
      << "internal/server/docs/swagger.json is stale; regenerate it with "
         "build/internal/server/docs/docs_gen internal/server/docs/swagger.json";
}

TEST(DocsTest, EveryRouteIsOneOperationAndNothingElse) {
  Json doc = Doc();
  std::set<std::pair<std::string, std::string>> want;
  for (const auto& group : router::Table()) {
    for (const auto& r : group.routes) {
      std::string path = OpenAPIPath(std::string(group.path) + std::string(r.path));
      EXPECT_TRUE(want.emplace(path, Lower(std::string(r.method))).second) << r.method << " " << path << " twice";
    }
  }
  std::set<std::pair<std::string, std::string>> have;
  std::map<std::string, int> methods;
  int secured = 0;
  std::set<std::string> open;
  for (const auto& [path, item] : doc["paths"].items()) {
    for (const auto& [method, op] : item.items()) {
      have.emplace(path, method);
      ++methods[method];
      if (op.contains("security")) {
        EXPECT_EQ(op["security"], Json::parse(R"([{"ApiKeyAuth": []}])")) << method << " " << path;
        ++secured;
      } else {
        open.insert(method + " " + path);
      }
      // Every path parameter of the pattern is declared, and nothing more.
      std::set<std::string> declared, in_path;
      for (const auto& p : op.value("parameters", Json::array()))
        if (p["in"] == "path") declared.insert(p["name"].get<std::string>());
      for (size_t at = path.find('{'); at != std::string::npos; at = path.find('{', at + 1))
        in_path.insert(path.substr(at + 1, path.find('}', at) - at - 1));
      EXPECT_EQ(declared, in_path) << method << " " << path;
    }
  }
  EXPECT_EQ(have, want);

  // The table as it stands: 196 operations on 128 paths.
  EXPECT_EQ(doc["paths"].size(), 128u);
  EXPECT_EQ(have.size(), 196u);
  EXPECT_EQ(methods, (std::map<std::string, int>{{"get", 70}, {"put", 57}, {"post", 42}, {"delete", 27}}));
  // The routes that answer without a login token, as the token step decides
  // (the agents post their alerts without one).
  EXPECT_EQ(open, (std::set<std::string>{"post /nodes/messages/listen", "post /nodes/messages/safe",
                                         "get /audits/ws/record", "post /containers/{name}/clirun",
                                         "post /containers/{name}/clistop", "post /containers/{name}/clirestart",
                                         "get /users/captcha", "post /users/login", "delete /users/logout"}));
  EXPECT_EQ(secured, 187);
  EXPECT_EQ(doc["securityDefinitions"],
            Json::parse(R"({"ApiKeyAuth": {"type": "apiKey", "name": "Authorization", "in": "header"}})"));
}

TEST(DocsTest, HeaderComesFromSwaggerInfoAndRefsResolve) {
  Json doc = Doc();
  EXPECT_EQ(doc["swagger"], "2.0");
  EXPECT_EQ(doc["info"]["title"], "Pelarix Server API");
  EXPECT_EQ(doc["info"]["description"], "Pelarix Server API");
  EXPECT_EQ(doc["info"]["version"], "1.0");
  EXPECT_EQ(doc["host"], "127.0.0.1:18099");
  EXPECT_EQ(doc["basePath"], "/api/v1");
  EXPECT_EQ(doc["schemes"], Json::array());
  EXPECT_EQ(SwaggerInfo.InfoInstanceName, "swagger");
  // The template keeps its placeholders for the header only.
  std::string tmpl = Template(router::Operations());
  for (const char* field : {"Schemes", "Description", "Title", "Version", "Host", "BasePath"})
    EXPECT_NE(tmpl.find(std::string("{{.") + field + "}}"), std::string::npos) << field;

  // Records become definitions with their wire names and types.
  const Json& defs = doc["definitions"];
  ASSERT_TRUE(defs.contains("http_common.LoginRequest"));
  const Json& login = defs["http_common.LoginRequest"];
  EXPECT_EQ(login["properties"].value("name", Json())["type"], "string") << login.dump();
  // Binding lets the captcha be absent so that the login answers its own
  // error, but no login succeeds without it.
  EXPECT_EQ(login["required"], Json::parse(R"(["name", "password", "answer", "captcha_key"])")) << login.dump();
  ASSERT_TRUE(defs.contains("response.Error"));
  // Enumerations carry the constants' values and names, in step.
  ASSERT_TRUE(defs.contains("http_common.UserStatus"));
  EXPECT_EQ(defs["http_common.UserStatus"]["enum"], Json::parse("[1, 2]"));
  EXPECT_EQ(defs["http_common.UserStatus"]["x-enum-varnames"], Json::parse(R"(["Unlocked", "Locked"])"));
  EXPECT_EQ(defs["http_common.CRIStatus"]["enum"][0], "running");
  // The login route takes its record, so the page can try it.
  const Json& body = doc["paths"]["/users/login"]["post"]["parameters"][0];
  EXPECT_EQ(body["in"], "body");
  EXPECT_EQ(body["schema"]["$ref"], "#/definitions/http_common.LoginRequest");
  EXPECT_EQ(defs["response.Error"]["properties"]["code"]["type"], "integer");
  // Every reference points at a definition.
  std::function<void(const Json&)> walk = [&](const Json& j) {
    if (j.is_object()) {
      if (j.contains("$ref")) {
        std::string ref = j["$ref"];
        ASSERT_TRUE(ref.starts_with("#/definitions/")) << ref;
        EXPECT_TRUE(defs.contains(ref.substr(14))) << ref;
      }
      for (const auto& [k, v] : j.items()) walk(v);
    } else if (j.is_array()) {
      for (const auto& v : j) walk(v);
    }
  };
  walk(doc);
}

bool HasChinese(const std::string& text) {
  for (unsigned char ch : text)
    if (ch >= 0xE4 && ch <= 0xE9) return true;  // the lead byte of a CJK character in UTF-8
  return false;
}

// Every operation is described in the API's own words: a Chinese summary
// and a Chinese description of each parameter; each answers a schema (or a
// stream, a file, a WebSocket) and the error envelope by default.
TEST(DocsTest, EveryOperationIsDescribed) {
  Json doc = Doc();
  const auto& described = router::OperationDocs();
  std::set<std::string_view> rows;
  for (const auto& group : router::Table())
    for (const auto& r : group.routes) {
      EXPECT_TRUE(rows.insert(r.handler.name).second) << r.handler.name << " twice";
      EXPECT_TRUE(described.count(r.handler.name)) << r.handler.name << " has no entry in router/operation_docs.cpp";
    }
  for (const auto& [name, d] : described) EXPECT_TRUE(rows.count(name)) << name << " is no row of the table";

  int with_query = 0, with_schema = 0;
  for (const auto& [path, item] : doc["paths"].items()) {
    for (const auto& [method, op] : item.items()) {
      std::string where = method + " " + path;
      EXPECT_TRUE(HasChinese(op["summary"])) << where << ": " << op["summary"];
      std::string id = op["operationId"];
      EXPECT_EQ(id.find(' '), std::string::npos) << where;
      bool query = false;
      for (const auto& p : op.value("parameters", Json::array())) {
        EXPECT_TRUE(HasChinese(p.value("description", ""))) << where << " " << p.dump();
        if (p["in"] == "query") {
          query = true;
          EXPECT_TRUE(p["type"] == "string" || p["type"] == "integer" || p["type"] == "boolean") << where;
        }
        if (p["in"] == "body") EXPECT_TRUE(p.contains("schema")) << where;
      }
      with_query += query;
      const Json& replies = op["responses"];
      EXPECT_EQ(replies["default"]["schema"]["$ref"], "#/definitions/response.Error") << where;
      if (replies.contains("200")) {
        EXPECT_TRUE(replies["200"].contains("schema")) << where;
        with_schema += replies["200"].contains("schema");
      } else {
        EXPECT_TRUE(replies.contains("101")) << where;
      }
    }
  }
  // The list routes page and filter; the metric and backup queries read
  // their own parameters.
  const Json& nodes = doc["paths"]["/nodes"]["get"];
  std::map<std::string, Json> params;
  for (const auto& p : nodes["parameters"]) params[p["name"]] = p;
  for (const char* name : {"page", "page_size", "polling", "name", "ip", "desc", "start_at"})
    EXPECT_TRUE(params.count(name)) << name;
  EXPECT_EQ(params["page_size"]["type"], "integer");
  EXPECT_FALSE(params["page_size"].contains("required"));
  EXPECT_EQ(nodes["responses"]["200"]["schema"]["$ref"], "#/definitions/http_common.NodeList");
  std::set<std::string> range;
  for (const auto& p : doc["paths"]["/metrics/container/query_range"]["get"]["parameters"]) {
    range.insert(p["name"]);
    EXPECT_EQ(p["required"], true) << p.dump();
  }
  EXPECT_EQ(range, (std::set<std::string>{"node_id", "interval_type", "start_time", "end_time", "container_id",
                                          "container_name"}));
  const Json& backups = doc["paths"]["/nodes/{id}/backups"]["get"]["parameters"];
  EXPECT_EQ(backups[1]["name"], "backup_path");
  EXPECT_EQ(backups[1]["required"], true);
  // A reply that is only the envelope says so.
  EXPECT_EQ(doc["paths"]["/nodes/{id}"]["delete"]["responses"]["200"]["schema"]["$ref"],
            "#/definitions/response.Response");
  // Streams and files are what they are: the upload is a form whose file
  // part is the archive, with its metadata in headers.
  const Json& upload = doc["paths"]["/images"]["post"];
  EXPECT_EQ(upload["produces"], Json::parse(R"(["text/event-stream"])"));
  EXPECT_EQ(upload["consumes"], Json::parse(R"(["multipart/form-data"])"));
  std::vector<std::string> upload_params;
  for (const auto& p : upload["parameters"])
    upload_params.push_back(p["in"].get<std::string>() + " " + p["name"].get<std::string>());
  EXPECT_EQ(upload_params, (std::vector<std::string>{"header X-Image-Metadata-Name", "header X-Image-Metadata-Version",
                                                     "header X-Image-Metadata-Desc", "formData file"}));
  EXPECT_EQ(upload["parameters"][3]["type"], "file");
  EXPECT_EQ(upload["parameters"][3]["required"], true);
  EXPECT_EQ(doc["paths"]["/images/{id}/download"]["get"]["responses"]["200"]["schema"]["type"], "file");
  EXPECT_EQ(doc["paths"]["/templates/{id}/export"]["get"]["produces"], Json::parse(R"(["text/conf"])"));

  // Every record a route reads or answers is a definition, the metric
  // records among them.
  const Json& defs = doc["definitions"];
  for (const char* name :
       {"http_common.QueryRange", "http_common.VySysStats", "http_common.ContainerStat", "http_common.DockerVolumes",
        "http_common.Queries", "http_common.Pager", "export.ProcessDetailRes", "response.Response"})
    EXPECT_TRUE(defs.contains(name)) << name;
  EXPECT_EQ(defs["http_common.VySysStats"]["properties"]["cpuu"]["type"], "number");

  std::cout << "operations with query parameters: " << with_query << ", with a reply schema: " << with_schema
            << ", definitions: " << defs.size() << "\n";
}

// The check below finds what a client generator trips on: keys a schema
// does not describe, described keys that are missing, other JSON types.
TEST(DocsTest, SchemaMismatchesFindWhatAGeneratorTripsOn) {
  const Json doc = Json::parse(R"({"definitions": {
      "Item": {"type": "object", "properties": {"id": {"type": "integer"}, "tags": {"type": "array", "items": {"type": "string"}}}},
      "List": {"type": "object", "properties": {"items": {"type": "array", "items": {"$ref": "#/definitions/Item"}}},
               "required": ["items"]}}})");
  struct Case {
    const char* value;
    const char* schema;
    bool every_member;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {R"({"items": [{"id": 1, "tags": ["a"]}]})", R"({"$ref": "#/definitions/List"})", true, {}},
      {R"({"items": [{"id": 1, "tags": null}]})", R"({"$ref": "#/definitions/List"})", true, {}},
      // A reply described as a bare object has keys nobody declared.
      {R"({"items": [], "page": 1})",
       R"({"type": "object"})",
       false,
       {"items is not described", "page is not described"}},
      // A truth value where the schema says object.
      {R"({"value": true})",
       R"({"type": "object", "properties": {"value": {"type": "object"}}})",
       false,
       {"value is boolean true, described as object"}},
      {R"({"items": [{"id": "1"}]})",
       R"({"$ref": "#/definitions/List"})",
       true,
       {"items[0].id is string \"1\", described as integer", "items[0].tags is described but missing"}},
      {R"({"items": [{"id": 1}]})", R"({"$ref": "#/definitions/List"})", false, {}},
      {R"({})", R"({"$ref": "#/definitions/List"})", false, {"items is described but missing"}},
      {R"({"a": {"b": 2.5}})",
       R"({"type": "object", "additionalProperties": {"type": "object", "additionalProperties": {"type": "integer"}}})",
       false,
       {"a.b is number 2.5, described as integer"}},
      {R"(1)",
       R"({"$ref": "#/definitions/Missing"})",
       false,
       {"the value refers to #/definitions/Missing, which is no definition"}},
      {R"("anything")", R"({})", true, {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(testsupport::SchemaMismatches(Json::parse(c.value), Json::parse(c.schema), doc, c.every_member), c.want)
        << c.value << " against " << c.schema;
}

// Every record a route reads or answers, filled in every member and
// written as the server writes it, has the keys and the JSON types that its
// schema in the document gives, and no others: a client generated from the
// document reads what the server writes and writes what it reads.
TEST(DocsTest, RecordsAreWrittenAsDescribed) {
  Json doc = Doc();
  const auto& described = router::OperationDocs();
  int checked = 0;
  auto check = [&](const std::string& where, const SampleFn& sample, const Json& schema) {
    // A schema that names a record comes with the record's sample; the
    // plain envelope is no record of a route.
    const Json& named = schema.value("type", "") == "array" ? schema["items"] : schema;
    bool record = named.contains("$ref") && named["$ref"] != "#/definitions/response.Response";
    EXPECT_EQ(record, static_cast<bool>(sample)) << where << ": " << schema.dump();
    if (!sample) return;
    ++checked;
    Json value = sample();
    for (const auto& m : testsupport::SchemaMismatches(value, schema, doc, true))
      ADD_FAILURE() << where << ": " << m << "\n  written: " << value.dump();
  };
  for (const auto& group : router::Table()) {
    for (const auto& r : group.routes) {
      const router::OperationDoc& d = described.at(r.handler.name);
      std::string path = OpenAPIPath(std::string(group.path) + std::string(r.path));
      std::string where = std::string(r.method) + " " + path;
      const Json& op = doc["paths"][path][Lower(std::string(r.method))];
      Json body = Json::object();
      for (const auto& p : op.value("parameters", Json::array()))
        if (p["in"] == "body") body = p["schema"];
      check(where + " body", d.body_sample, body);
      if (d.produces == Produces::kJSON) check(where + " reply", d.reply_sample, op["responses"]["200"]["schema"]);
    }
  }
  std::cout << "records checked against their schemas: " << checked << "\n";
}

// What each handler reads of the URL is what its operation declares, and
// what it answers is what the operation describes for that status: the
// test serves every route with its real handler (on a database that is
// never reached, so each stops at its first read of it, mostly with an
// error reply) and watches which path parameters and query keys the
// handler asks for.
class Reads : public web::ReadObserver {
 public:
  void PathParam(std::string_view name) override { params.emplace(name); }
  void QueryKey(std::string_view key) override { keys.emplace(key); }
  void AllQueryKeys() override { all = true; }
  std::set<std::string> params, keys;
  bool all = false;
};

TEST(DocsTest, HandlersReadAndAnswerWhatIsDescribed) {
  const Json doc = Doc();
  static config::ServerConfig cfg = [] {
    config::ServerConfig c;
    c.Token.SigningKey = "docs-test-key";
    c.Page.DefaultPageSize = 10;
    c.Page.MaxPageSize = 100;
    return c;
  }();
  static const auto db = storage::db::DB::Unconnected({});
  static service::service_common::Clients clients(cfg.Server);
  utils::TaskPool background("docs-test", 1, 16);
  api::Deps deps;
  deps.db = db.get();
  deps.config = &cfg;
  deps.clients = &clients;
  deps.background = &background;
  deps.user_check = [](uint64_t) { return errcode::Status::OK(); };
  auto handlers = router::NewHandlers(deps);

  std::map<std::string, Reads> seen;  // by handler name
  // The rows alone, without the login-token step, which would keep the
  // greeting from its handler.
  auto engine = web::New();
  for (const auto& group : router::Table()) {
    for (const auto& r : group.routes) {
      std::string name(r.handler.name);
      web::Handler watch = [&seen, name](web::Context& c) {
        Reads& reads = seen[name];
        web::ReadObserver* before = web::SetReadObserver(&reads);
        try {
          c.Next();
        } catch (...) {
          web::SetReadObserver(before);
          throw;
        }
        web::SetReadObserver(before);
      };
      engine->Handle(r.method, "/api/v1" + std::string(group.path) + std::string(r.path),
                     {watch, r.handler.bind(handlers)});
    }
  }
  ASSERT_TRUE(engine->Err().Ok()) << engine->Err().Message();

  std::ostringstream log;
  logger::SetOutputForTest(log);
  for (const auto& group : router::Table()) {
    for (const auto& r : group.routes) {
      std::string pattern = std::string(group.path) + std::string(r.path);
      // The pattern with a plausible value in each parameter.
      std::string target = "/api/v1";
      for (size_t i = 0; i < pattern.size();) {
        size_t j = pattern.find('/', i + 1);
        if (j == std::string::npos) j = pattern.size();
        std::string seg = pattern.substr(i + 1, j - i - 1);
        if (!seg.empty() && (seg[0] == ':' || seg[0] == '*'))
          seg = seg == ":name" && group.path == "/settings"                           ? "manualApprove"
                : seg == ":name" || seg == ":container_name" || seg == ":backup_name" ? "c1"
                : seg == ":uuid" ? "0e6b9d7a-5c1f-4f43-9a43-4d7cbb5f0e11"
                                 : "1";
        target += "/" + seg;
        i = j;
      }
      const api::QuerySpec* query_params = r.handler.query ? &r.handler.query() : nullptr;
      std::string query;
      if (query_params) {
        for (const auto& p : query_params->params) {
          std::string value = p.type == api::ParamType::kInteger   ? "1"
                              : p.type == api::ParamType::kBoolean ? "true"
                              : p.name == "interval_type"          ? "5m"
                              : p.name == "backup_path"            ? "/backups"
                                                                   : "x";
          query += (query.empty() ? "?" : "&") + p.name + "=" + value;
        }
      }
      auto reply = web::ServeForTest(*engine, {.method = std::string(r.method),
                                               .target = target + query,
                                               .headers = {{"Content-Type", "application/json"}},
                                               .body = "{}"});
      std::string where = std::string(r.method) + " " + pattern + " (" + std::string(r.handler.name) + ")";
      if (reply.Header("Content-Type").starts_with("application/json")) {
        const Json& replies = doc["paths"][OpenAPIPath(pattern)][Lower(std::string(r.method))]["responses"];
        std::string status = std::to_string(reply.status);
        const Json& schema = replies.contains(status) ? replies[status]["schema"] : replies["default"]["schema"];
        for (const auto& m : testsupport::SchemaMismatches(Json::parse(reply.body), schema, doc, false))
          ADD_FAILURE() << where << " answered " << status << ": " << m << "\n  " << reply.body;
      }
      ASSERT_TRUE(seen.count(std::string(r.handler.name))) << where << " was not served";
      const Reads& reads = seen[std::string(r.handler.name)];
      std::vector<std::string> in_pattern = docs::PathParameters(pattern);
      for (const auto& p : reads.params)
        EXPECT_NE(std::find(in_pattern.begin(), in_pattern.end(), p), in_pattern.end())
            << where << " reads path parameter " << p << ", which its pattern lacks";
      if (!query_params) {
        EXPECT_TRUE(reads.keys.empty() && !reads.all) << where << " reads the URL query but declares none";
        continue;
      }
      EXPECT_EQ(reads.all, query_params->list) << where << ": a list reads the whole query, and only a list";
      for (const auto& k : reads.keys) EXPECT_TRUE(query_params->Has(k)) << where << " reads " << k << " undeclared";
      if (!query_params->list)
        for (const auto& p : query_params->params)
          EXPECT_TRUE(reads.keys.count(p.name)) << where << " never reads " << p.name;
    }
  }
  logger::NewLogger(0);
  EXPECT_EQ(seen.size(), router::Operations().size());
}

// The page exists only in development mode, serves the document and the
// packaged UI, and nothing outside the UI's directory.
TEST(DocsTest, PageOnlyInDevMode) {
  for (bool dev : {false, true}) {
    PageEngine page(dev);
    ASSERT_TRUE(page.engine) << page.error;
    auto get = [&](std::string target) { return web::ServeForTest(*page.engine, {.method = "GET", .target = target}); };
    if (!dev) {
      EXPECT_EQ(get("/swagger/index.html").status, 404);
      EXPECT_EQ(get("/swagger/doc.json").status, 404);
      continue;
    }
    auto doc = get("/swagger/doc.json");
    EXPECT_EQ(doc.status, 200);
    EXPECT_EQ(doc.body, ReadDoc(router::Operations()));
    auto index = get("/swagger/index.html");
    EXPECT_EQ(index.status, 200);
    EXPECT_EQ(index.Header("Content-Type"), "text/html; charset=utf-8");
    auto init = get("/swagger/swagger-initializer.js");
    EXPECT_EQ(init.status, 200);
    EXPECT_NE(init.body.find("url: \"doc.json\""), std::string::npos) << init.body;
    EXPECT_EQ(get("/swagger/swagger-ui-bundle.js").status, 200);
    EXPECT_EQ(get("/swagger/").status, 301);
    for (const char* bad : {"/swagger/.hidden", "/swagger/a/package.json", "/swagger/%2e%2e%2fpackage.json",
                            "/swagger/..%2f..%2fetc%2fpasswd", "/swagger/missing.js"})
      EXPECT_GE(get(bad).status, 400) << bad;
  }
}

}  // namespace
}  // namespace server::docs
