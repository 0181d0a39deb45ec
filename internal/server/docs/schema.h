// The JSON schemas of the REST description, made from the records' own
// declarations: a record's Visit list (wire names, types, "required"
// binding rules, kRequiredInDescription, the JSONType of a member held as
// JSON), a protobuf message's descriptor, or the members lists of the
// metric samples. A record is described once, as a definition named after
// its type ("http_common.NodeList"), and referred to wherever it appears,
// so every record a route reads or answers is a definition.
//
// Beside each schema, SampleOf gives the record with every member filled
// as the server writes it, so that a test can hold the one against the
// other.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <google/protobuf/message.h>
#include <nlohmann/json.hpp>

#include "pkg/http-common/fill.h"
#include "pkg/http-common/json_record.h"
#include "pkg/http-common/metrics.h"
#include "pkg/http-common/queries.h"
#include "pkg/proto/plainjson/plainjson.h"
#include "pkg/utils/utils.h"

namespace server::docs {

using Json = nlohmann::ordered_json;

// Writes a schema into the document, adding the definitions it refers to.
using SchemaFn = std::function<Json(Json& defs)>;

// A record with every member filled, as the server writes it.
using SampleFn = std::function<Json()>;

namespace schema {

// "http_common::NodeList" -> "http_common.NodeList"; the server's own
// namespaces are left out ("server::service::x::R" -> "x.R").
std::string DefinitionName(std::string_view cpp_name);

// The name of T as the compiler spells it.
template <class T>
std::string_view TypeName() {
  std::string_view f = __PRETTY_FUNCTION__;  // "... [with T = http_common::NodeList; std::string_view = ...]"
  size_t at = f.find("T = ") + 4;
  size_t end = f.find_first_of(";]", at);
  return f.substr(at, end - at);
}

// {"$ref": "#/definitions/<name>"}, defining it with `make` when it is new.
Json Ref(Json& defs, const std::string& name, const std::function<Json(Json&)>& make);

// A protobuf message as its plain JSON form writes it.
Json Proto(const google::protobuf::Descriptor* d, Json& defs);

// The schemas of the records without a Visit list.
Json Custom(const http_common::QueryRange*, Json& defs);
Json Custom(const http_common::DockerVolumes*, Json& defs);
Json Custom(const http_common::VySysStats*, Json& defs);
Json Custom(const http_common::ContainerStat*, Json& defs);
Json Custom(const http_common::DockerVolume*, Json& defs);
Json Custom(const http_common::Queries*, Json& defs);

// Sets every field of the message (a list or map to one entry), down to a
// few levels of messages that hold themselves.
void FillProto(google::protobuf::Message& msg, int depth = 0);

template <class T>
concept HasCustom = requires(Json& defs) {
  Custom(static_cast<const T*>(nullptr), defs);
};

using http_common::detail::IsOptional;
using http_common::detail::IsStringMap;
using http_common::detail::IsVector;

template <class T>
Json Of(Json& defs);

Json OfJSONType(http_common::JSONType type);

// Walks a record's Visit and writes its members as properties, in wire
// order; a member whose binding rules say "required", or that is marked
// kRequiredInDescription, is listed as such.
class Writer {
 public:
  explicit Writer(Json& defs) : defs_(defs) {}
  template <class T, class... Extra>
  void operator()(std::string_view key, T&, const Extra&... extra) {
    Json& prop = props[std::string(key)] = Of<T>(defs_);
    bool req = false;
    (
        [&] {
          if constexpr (std::is_convertible_v<Extra, std::string_view>) {
            std::string_view rules = extra;
            if (rules.find("required") != std::string_view::npos) req = true;
          } else if constexpr (std::is_integral_v<Extra>) {
            if (extra & http_common::kRequiredInDescription) req = true;
          } else if constexpr (std::is_same_v<Extra, http_common::JSONType>) {
            prop = OfJSONType(extra);
          }
        }(),
        ...);
    if (req) required.push_back(std::string(key));
  }
  Json props = Json::object();
  std::vector<std::string> required;

 private:
  Json& defs_;
};

template <class T>
Json Of(Json& defs) {
  if constexpr (std::is_same_v<T, bool>) {
    return {{"type", "boolean"}};
  } else if constexpr (std::is_integral_v<T>) {
    return {{"type", "integer"}};
  } else if constexpr (std::is_floating_point_v<T>) {
    return {{"type", "number"}};
  } else if constexpr (std::is_same_v<T, std::string>) {
    return {{"type", "string"}};
  } else if constexpr (std::is_same_v<T, utils::TimePoint>) {
    return {{"type", "string"}, {"format", "date-time"}};
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    return Json::object();  // any JSON value, unless the member declares its JSONType
  } else if constexpr (IsVector<T>::value) {
    return {{"type", "array"}, {"items", Of<typename T::value_type>(defs)}};
  } else if constexpr (IsOptional<T>::value) {
    return Of<typename T::value_type>(defs);
  } else if constexpr (IsStringMap<T>::value) {
    return {{"type", "object"}, {"additionalProperties", Of<typename T::mapped_type>(defs)}};
  } else if constexpr (std::is_base_of_v<google::protobuf::Message, T>) {
    return Ref(defs, T::descriptor()->full_name(), [](Json& d) { return Proto(T::descriptor(), d); });
  } else if constexpr (HasCustom<T>) {
    return Ref(defs, DefinitionName(TypeName<T>()), [](Json& d) { return Custom(static_cast<const T*>(nullptr), d); });
  } else if constexpr (requires(T & t, Writer & w) { t.Visit(w); }) {
    return Ref(defs, DefinitionName(TypeName<T>()), [](Json& d) {
      T record{};
      Writer w(d);
      record.Visit(w);
      Json s = {{"type", "object"}, {"properties", std::move(w.props)}};
      if (!w.required.empty()) s["required"] = w.required;
      return s;
    });
  } else {
    static_assert(HasCustom<T>, "a record of the description lists its members in Visit");
  }
}

}  // namespace schema

// The schema of T (a record becomes a reference to its definition).
template <class T>
SchemaFn SchemaOf() {
  return [](Json& defs) { return schema::Of<T>(defs); };
}

// T with every member filled, written as the handlers write it: records by
// their ToJSON, protobuf messages in their plain JSON form.
template <class T>
SampleFn SampleOf() {
  return [] {
    if constexpr (std::is_base_of_v<google::protobuf::Message, T>) {
      T msg;
      schema::FillProto(msg);
      return Json(proto::plainjson::ToJSON(msg));
    } else {
      T record{};
      http_common::FillEveryMember(record);
      using http_common::ToJSON;
      return Json(ToJSON(record));
    }
  };
}

}  // namespace server::docs
