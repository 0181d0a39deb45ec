// JSON values held against the schemas of the REST description, as a
// client generated from the description would read them: the keys and the
// JSON types, through the document's definitions.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace testsupport {

// The ways `value` departs from `schema`, whose references name
// definitions of the document `doc`: a key the schema does not describe, a
// described key that is missing, a value of another JSON type. Each text
// names its place ("items[0].id"). With `every_member` every described key
// must be present (a record filled in every member); otherwise only those
// the schema lists as required. A list may be null: the API writes an empty
// list that is not marked otherwise as null. Empty when the value matches.
std::vector<std::string> SchemaMismatches(const nlohmann::json& value, const nlohmann::json& schema,
                                          const nlohmann::json& doc, bool every_member);

}  // namespace testsupport
