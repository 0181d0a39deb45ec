// The web API's REST description: an OpenAPI 2.0 document made from the
// router's table and the request and reply records of http_common, so that
// it cannot say anything the server does not serve. The router gives the
// rows (Operations of package router); this package knows nothing of them
// beyond what an operation row holds.
//
// Each operation carries the query its handler declares, and the body and
// reply records, summary and parameter texts the router's operation table
// gives it; the definitions come from the records' own declarations
// (schema.h). The checked-in swagger.json is
// docs_gen's output and docs_test fails when they differ; regenerate with
//   build/internal/server/docs/docs_gen internal/server/docs/swagger.json
// With DevMode the router serves the document and the swagger-ui-dist files
// that scripts/install-deps.sh installs under "/swagger/".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/server/docs/schema.h"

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

// A path, query, header or form parameter of an operation.
struct Param {
  std::string name;
  std::string type = "string";  // "string", "integer" or "boolean"; "file" for a form's file part
  bool required = false;
  std::string description;
};

// What a successful call answers.
enum class Produces {
  kJSON,         // `reply`'s schema, or the plain {"code","msg"} envelope
  kText,         // text/plain
  kEventStream,  // text/event-stream: progress events
  kAttachment,   // a file to save (Content-Disposition: attachment)
  kWebSocket,    // the connection is upgraded to a WebSocket
};

// One operation of the API, as the router's table gives it.
struct Operation {
  std::string method;   // "GET", "PUT", ...
  std::string path;     // the route's pattern below the base path, "/nodes/:id"
  std::string name;     // the handler, "GetNodeDetail of Node"
  std::string group;    // the table's group below the base path, "/nodes"
  bool secured = true;  // needs the login token in "Authorization"

  std::string summary;             // one line in the API's own words
  std::vector<Param> path_params;  // the pattern's parameters, with their descriptions
  std::vector<Param> query;        // the URL query the handler reads
  std::vector<Param> headers;      // request headers the handler reads
  SchemaFn body;                   // the body record; empty: none
  std::vector<Param> form;         // the parts of a multipart/form-data body
  Produces produces = Produces::kJSON;
  SchemaFn reply;          // the 200 reply's schema; empty: the envelope
  std::string reply_text;  // what the reply is, in a few words
  std::string media_type;  // the reply's type where it is not the kind's usual one
};

// The document with its header placeholders left in, delimited by
// SwaggerInfo's delimiters.
std::string Template(const std::vector<Operation>& ops);

// The document with its header filled from SwaggerInfo.
std::string ReadDoc(const std::vector<Operation>& ops);

// The schema definitions besides those the operations refer to: every
// request and reply record of http_common, the shared enumerations, the
// error reply and the plain envelope, by name.
nlohmann::ordered_json Definitions();

// The parameters of a pattern, in order: "/nodes/:id/keyfiles/*f" -> id, f.
std::vector<std::string> PathParameters(std::string_view pattern);

// "/nodes/:id/keyfiles/*f" -> "/nodes/{id}/keyfiles/{f}".
std::string OpenAPIPath(std::string_view pattern);

}  // namespace server::docs
