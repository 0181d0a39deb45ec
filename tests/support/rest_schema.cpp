/*
 * Walks a JSON value and a schema side by side and gathers one text for each departure, going on
 * after a finding instead of stopping at the first. SchemaMismatches makes one Checker per call,
 * starts Check at the root with an empty place and moves the gathered list out. Check follows
 * references and chooses by type; an object goes to Object, which calls Check again for its
 * described members, so the recursion follows the nesting of the value.
 */
#include "tests/support/rest_schema.h"

#include <set>
#include <string_view>

namespace testsupport {

namespace {

using Json = nlohmann::json;

constexpr std::string_view kDefinitions = "#/definitions/";

class Checker {
 public:
  Checker(const Json& doc, bool every_member) : doc_(doc), every_member_(every_member) {}

  void Check(const Json& value, const Json& schema, const std::string& at) {
    const Json* s = &schema;
    // A definition that refers to itself would never resolve; ours do not.
    for (int hops = 0; s->is_object() && s->contains("$ref"); ++hops) {
      std::string ref = (*s)["$ref"];
      const Json& defs = doc_["definitions"];
      // Tested before the lookup below, since operator[] with an absent key on a const json is
      // undefined. hops counts from 0, so nine references in a row resolve and a tenth is
      // reported.
      if (hops > 8 || !ref.starts_with(kDefinitions) || !defs.contains(ref.substr(kDefinitions.size())))
        return Bad(at, "refers to " + ref + ", which is no definition");
      s = &defs[ref.substr(kDefinitions.size())];
    }
    std::string type = s->is_object() ? s->value("type", "") : "";
    if (type.empty() && s->is_object() && s->contains("properties")) type = "object";
    if (type.empty()) return;  // any value
    if (type == "object") return Object(value, *s, at);
    if (type == "array") {
      if (value.is_null()) return;
      if (!value.is_array()) return Mismatch(value, type, at);
      for (size_t i = 0; i < value.size(); ++i)
        Check(value[i], s->value("items", Json::object()), at + "[" + std::to_string(i) + "]");
      return;
    }
    bool ok = type == "string"    ? value.is_string()
              : type == "integer" ? value.is_number_integer()
              : type == "number"  ? value.is_number()
              : type == "boolean" ? value.is_boolean()
                                  : false;  // "file" and the like are no JSON
    if (!ok) Mismatch(value, type, at);
  }

  std::vector<std::string> out;

 private:
  void Object(const Json& value, const Json& s, const std::string& at) {
    if (!value.is_object()) return Mismatch(value, "object", at);
    const Json props = s.value("properties", Json::object());
    // Null when the schema has no such member. A boolean here is no schema, so it describes
    // nothing and an extra key is still reported.
    const Json* others = s.contains("additionalProperties") ? &s["additionalProperties"] : nullptr;
    for (const auto& [key, member] : value.items()) {
      std::string place = at.empty() ? key : at + "." + key;
      if (props.contains(key))
        Check(member, props[key], place);
      else if (others && others->is_object())
        Check(member, *others, place);
      else
        Bad(place, "is not described");
    }
    // A set, so a key that is both listed as required and described is reported once, and the
    // reports come in key order.
    std::set<std::string> needed;
    if (every_member_)
      for (const auto& [key, _] : props.items()) needed.insert(key);
    for (const auto& key : s.value("required", Json::array())) needed.insert(key.get<std::string>());
    for (const auto& key : needed)
      if (!value.contains(key)) Bad(at.empty() ? key : at + "." + key, "is described but missing");
  }

  void Mismatch(const Json& value, const std::string& type, const std::string& at) {
    Bad(at, std::string("is ") + value.type_name() + " " + value.dump() + ", described as " + type);
  }
  void Bad(const std::string& at, const std::string& what) {
    out.push_back((at.empty() ? "the value" : at) + " " + what);
  }

  const Json& doc_;
  bool every_member_;
};

}  // namespace

std::vector<std::string> SchemaMismatches(const nlohmann::json& value, const nlohmann::json& schema,
                                          const nlohmann::json& doc, bool every_member) {
  Checker c(doc, every_member);
  c.Check(value, schema, "");
  // A plain return would copy a member of a local object, so the move is spelled out.
  return std::move(c.out);
}

}  // namespace testsupport
