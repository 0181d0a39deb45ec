// The REST description against the router's table it is made from, the
// checked-in copy against a fresh one, and the development-mode page.
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "internal/server/docs/docs.h"
#include "internal/server/docs/page_engine_test_support.h"
#include "internal/server/router/router.h"
#include "pkg/web/testing.h"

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
  EXPECT_EQ(login["required"], Json::parse(R"(["name", "password"])")) << login.dump();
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
