// What the REST description says of each operation beyond its route row:
// a summary in the API's own words, the body record the handler binds and
// the record it answers. Keyed by the row's handler name; docs_test fails
// for a row without an entry, so a new route comes with its description.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/server/docs/docs.h"

namespace server::router {

struct OperationDoc {
  std::string summary;
  docs::SchemaFn reply;  // the 200 reply's record; empty: the plain {"code","msg"} envelope
  docs::Produces produces = docs::Produces::kJSON;
  docs::SchemaFn body;               // the body record the handler binds; empty: no body
  std::string reply_text;            // what the reply holds, when "成功" says too little
  std::vector<docs::Param> headers;  // request headers the handler reads
  std::vector<docs::Param> form;     // the parts of a multipart/form-data body
  std::string media_type;            // the reply's type where it is not the kind's usual one
  // The body and reply records with every member filled, as written: what
  // docs_test holds against the schemas above. Empty where a schema is not
  // a record's.
  docs::SampleFn body_sample;
  docs::SampleFn reply_sample;
};

// By handler name, "GetNodeList of Node".
const std::map<std::string_view, OperationDoc>& OperationDocs();

// What a path parameter of a route in `group` ("/nodes") names.
std::string PathParamDescription(std::string_view group, std::string_view name);

}  // namespace server::router
