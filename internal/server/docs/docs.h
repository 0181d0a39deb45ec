// The web API's REST description: an OpenAPI 2.0 document made from the
// router's table and the request and reply records of http_common, so that
// it cannot say anything the server does not serve. The router gives the
// rows (Operations of package router); this package knows nothing of them
// beyond what an operation row holds.
//
// The definitions come from the `Visit` lists of the records (wire names,
// types, "required" binding rules); a handler named X takes the record
// XRequest as its body where one exists. The checked-in swagger.json is
// docs_gen's output and docs_test fails when they differ; regenerate with
//   build/internal/server/docs/docs_gen internal/server/docs/swagger.json
// With DevMode the router serves the document and the swagger-ui-dist files
// that scripts/install-deps.sh installs under "/swagger/".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace server::docs {

// The header of the document: the template's placeholders are filled from
// here when the document is read.
struct SwaggerInfoT {
  std::string Version;
  std::string Host;
  std::string BasePath;
  std::vector<std::string> Schemes;
  std::string Title;
  std::string Description;
  std::string InfoInstanceName;
  std::string LeftDelim;
  std::string RightDelim;
};

// Set once at start-up (the router sets BasePath again when it is built);
// read-only afterwards.
extern SwaggerInfoT SwaggerInfo;

// One operation of the API, as the router's table gives it.
struct Operation {
  std::string method;   // "GET", "PUT", ...
  std::string path;     // the route's pattern below the base path, "/nodes/:id"
  std::string name;     // the handler, "GetNodeDetail of Node"
  std::string group;    // the table's group below the base path, "/nodes"
  bool secured = true;  // needs the login token in "Authorization"
};

// The document with its header placeholders left in, delimited by
// SwaggerInfo's delimiters.
std::string Template(const std::vector<Operation>& ops);

// The document with its header filled from SwaggerInfo.
std::string ReadDoc(const std::vector<Operation>& ops);

// The schema definitions: every request and reply record of http_common and
// the error reply, by name.
nlohmann::ordered_json Definitions();

// "/nodes/:id/keyfiles/*f" -> "/nodes/{id}/keyfiles/{f}".
std::string OpenAPIPath(std::string_view pattern);

}  // namespace server::docs
