/*
 * Turns types that have no Visit list into JSON schemas: protobuf messages through their
 * descriptors, metric samples by running their visit functions over a writer that notes keys and
 * types, and a few records by hand. The definitions object `defs` is handed down through the
 * calls, and Ref is where a named type enters it, so a type met again becomes a mere reference.
 * FillProto is the counterpart for protobuf messages: it sets their fields by reflection, so that
 * a sample can be held against the schema.
 */
#include "internal/server/docs/schema.h"

#include <type_traits>
#include <utility>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

namespace server::docs::schema {

namespace {

// Describes the members of a metric sample as its codec writes them.
class MetricWriter {
 public:
  explicit MetricWriter(Json& defs) : defs_(defs) {}
  // The value arguments go unread: a call such as Num("cpu", x, true) counts only for its key, the
  // JSON type the method stands for, and the omit flag.
  void Num(const char* key, const double&, bool omit_zero = false) { Add(key, {{"type", "number"}}, omit_zero); }
  void Int(const char* key, const int64_t&, bool omit_zero = false) { Add(key, {{"type", "integer"}}, omit_zero); }
  void Id(const char* key, const uint64_t&) { Add(key, {{"type", "integer"}}, false); }
  void Str(const char* key, const std::string&) { Add(key, {{"type", "string"}}, false); }
  void Volumes(const char* key, const std::vector<http_common::DockerVolume>&) {
    // Of returns an array of references and defines DockerVolume in defs on the way. The flag is
    // fixed at true, so the description notes that an empty list is left out.
    Add(key, Of<std::vector<http_common::DockerVolume>>(defs_), true);
  }
  void Temps(const char* key, const std::map<std::string, double>&) {
    Add(key, {{"type", "object"}, {"additionalProperties", {{"type", "number"}}}}, true);
  }
  // Moves the properties out, so the writer is spent after this call.
  Json Done() { return {{"type", "object"}, {"properties", std::move(props_)}}; }

 private:
  void Add(const char* key, Json s, bool omit_zero) {
    if (omit_zero) s["description"] = "为 0 或为空时不给出";
    props_[key] = std::move(s);
  }
  Json& defs_;
  Json props_ = Json::object();
};

template <class R, class Visit>
Json Metric(Json& defs, Visit visit) {
  // The record exists only to give the visit function members to bind to; its values never reach
  // the schema.
  R sample{};
  MetricWriter w(defs);
  visit(sample, w);
  return w.Done();
}

Json ProtoField(const google::protobuf::FieldDescriptor* f, Json& defs) {
  using FD = google::protobuf::FieldDescriptor;
  Json s;
  switch (f->cpp_type()) {
    case FD::CPPTYPE_BOOL:
      s = {{"type", "boolean"}};
      break;
    case FD::CPPTYPE_INT32:
    case FD::CPPTYPE_INT64:
    case FD::CPPTYPE_UINT32:
    case FD::CPPTYPE_UINT64:
    case FD::CPPTYPE_ENUM:  // plain JSON writes enumerations as numbers
      s = {{"type", "integer"}};
      break;
    case FD::CPPTYPE_FLOAT:
    case FD::CPPTYPE_DOUBLE:
      s = {{"type", "number"}};
      break;
    case FD::CPPTYPE_STRING:
      s = {{"type", "string"}};
      break;
    case FD::CPPTYPE_MESSAGE:
      // A protobuf map is also a repeated field of entry messages, so it has to return here. Past
      // this point it would be described as an array of key/value records instead of an object
      // keyed by the map's key.
      if (f->is_map()) {
        return {{"type", "object"}, {"additionalProperties", ProtoField(f->message_type()->map_value(), defs)}};
      }
      // The definition takes the message's full protobuf name as it is, without DefinitionName.
      // Going through Ref is also what ends the recursion for a message that holds itself.
      s = Ref(defs, f->message_type()->full_name(), [d = f->message_type()](Json& x) { return Proto(d, x); });
      break;
  }
  if (f->is_repeated()) return {{"type", "array"}, {"items", std::move(s)}};
  return s;
}

}  // namespace

std::string DefinitionName(std::string_view cpp_name) {
  std::string name(cpp_name);
  // The first match ends the loop, so the longer prefixes stand before "server::". With "server::"
  // in front, "server::service::x::R" would come out as "service.x.R" rather than "x.R".
  for (std::string_view own : {"server::service::", "server::api::", "server::", "storage::db::"}) {
    if (name.starts_with(own)) {
      name.erase(0, own.size());
      break;
    }
  }
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    if (name.compare(i, 2, "::") == 0) {
      out += '.';
      ++i;
    } else if (std::isalnum(static_cast<unsigned char>(name[i])) || name[i] == '_' || name[i] == '.') {
      // Other characters shrink to one underscore per run, with none at the start or the end:
      // "a::B<c::D, e>" becomes "a.B_c.D_e".
      out += name[i];
    } else if (!out.empty() && out.back() != '_') {
      out += '_';
    }
  }
  while (!out.empty() && out.back() == '_') out.pop_back();
  return out;
}

Json Ref(Json& defs, const std::string& name, const std::function<Json(Json&)>& make) {
  if (!defs.contains(name)) {
    defs[name] = Json::object();  // a record that holds itself refers to its own definition
    // The result is held aside because `make` may add definitions: ordered_json keeps its members
    // in a vector, so a reference into defs taken before the call could dangle. The name alone
    // decides whether `make` runs, so two types must not share one.
    Json s = make(defs);
    defs[name] = std::move(s);
  }
  return {{"$ref", "#/definitions/" + name}};
}

Json Proto(const google::protobuf::Descriptor* d, Json& defs) {
  Json props = Json::object();
  // Keys are the names written in the .proto file, not their lowerCamelCase JSON names: a field
  // node_id stays "node_id".
  for (int i = 0; i < d->field_count(); ++i) props[d->field(i)->name()] = ProtoField(d->field(i), defs);
  return {{"type", "object"}, {"properties", std::move(props)}};
}

// The pointer is a tag that selects the overload; Of passes null, so it must not be dereferenced.
Json Custom(const http_common::VySysStats*, Json& defs) {
  return Metric<http_common::VySysStats>(defs, [](auto& s, auto& v) { http_common::VisitSysStats(s, v); });
}

Json Custom(const http_common::ContainerStat*, Json& defs) {
  return Metric<http_common::ContainerStat>(defs, [](auto& s, auto& v) { http_common::VisitContainerStat(s, v); });
}

Json Custom(const http_common::DockerVolume*, Json& defs) {
  return Metric<http_common::DockerVolume>(defs, [](auto& s, auto& v) { http_common::VisitDockerVolume(s, v); });
}

Json Custom(const http_common::QueryRange*, Json& defs) {
  // These members are listed by hand, so a change to the record's JSON form has to be repeated
  // here.
  return {{"type", "object"},
          {"properties",
           {{"start", {{"type", "integer"}, {"description", "起始时间，Unix 时间戳（秒）"}}},
            {"end", {{"type", "integer"}, {"description", "结束时间，Unix 时间戳（秒）"}}},
            {"stats", Of<std::vector<http_common::VySysStats>>(defs)},
            {"container_stats", Of<std::vector<http_common::ContainerStat>>(defs)}}}};
}

Json Custom(const http_common::DockerVolumes*, Json& defs) {
  // The doubled braces matter: nlohmann reads {{"volumes", x}} as an object with one member, but
  // {"volumes", x} as an array of two elements.
  return {{"type", "object"}, {"properties", {{"volumes", Of<std::vector<http_common::DockerVolume>>(defs)}}}};
}

Json Custom(const http_common::Queries*, Json& defs) {
  return {{"type", "object"},
          {"properties",
           {{"pager", Of<http_common::Pager>(defs)},
            {"query",
             {{"type", "object"},
              {"additionalProperties", {{"type", "string"}}},
              {"description", "筛选条件：名称到取值"}}}}}};
}

Json OfJSONType(http_common::JSONType type) {
  switch (type) {
    case http_common::JSONType::kBoolean:
      return {{"type", "boolean"}};
    case http_common::JSONType::kInteger:
      return {{"type", "integer"}};
    case http_common::JSONType::kNumber:
      return {{"type", "number"}};
    case http_common::JSONType::kString:
      break;
  }
  return {{"type", "string"}};
}

namespace {

using Reflection = google::protobuf::Reflection;
using FD = google::protobuf::FieldDescriptor;

// Sets a field, or adds an element to a repeated one.
template <class V>
void Put(google::protobuf::Message& msg, const FD* f,
         void (Reflection::*set)(google::protobuf::Message*, const FD*, V) const,
         void (Reflection::*add)(google::protobuf::Message*, const FD*, V) const, std::type_identity_t<V> value) {
  // V is deduced from the two member pointers alone, since type_identity_t keeps `value` out of
  // deduction. That lets the literal 1 become a uint64_t for SetUInt64 and "x" a std::string.
  const Reflection* r = msg.GetReflection();
  (r->*(f->is_repeated() ? add : set))(&msg, f, std::move(value));
}

}  // namespace

void FillProto(google::protobuf::Message& msg, int depth) {
  // Deep enough for every message of the protocol; ProcessDetail holds
  // itself and stops here with its children empty.
  constexpr int kMaxDepth = 3;
  const auto* d = msg.GetDescriptor();
  const auto* r = msg.GetReflection();
  for (int i = 0; i < d->field_count(); ++i) {
    const FD* f = d->field(i);
    switch (f->cpp_type()) {
      case FD::CPPTYPE_BOOL:
        Put(msg, f, &Reflection::SetBool, &Reflection::AddBool, true);
        break;
      case FD::CPPTYPE_INT32:
        Put(msg, f, &Reflection::SetInt32, &Reflection::AddInt32, 1);
        break;
      case FD::CPPTYPE_INT64:
        Put(msg, f, &Reflection::SetInt64, &Reflection::AddInt64, 1);
        break;
      case FD::CPPTYPE_UINT32:
        Put(msg, f, &Reflection::SetUInt32, &Reflection::AddUInt32, 1);
        break;
      case FD::CPPTYPE_UINT64:
        Put(msg, f, &Reflection::SetUInt64, &Reflection::AddUInt64, 1);
        break;
      case FD::CPPTYPE_ENUM:
        Put(msg, f, &Reflection::SetEnumValue, &Reflection::AddEnumValue, 1);
        break;
      case FD::CPPTYPE_FLOAT:
        Put(msg, f, &Reflection::SetFloat, &Reflection::AddFloat, 1.5F);
        break;
      case FD::CPPTYPE_DOUBLE:
        Put(msg, f, &Reflection::SetDouble, &Reflection::AddDouble, 1.5);
        break;
      case FD::CPPTYPE_STRING:
        Put(msg, f, &Reflection::SetString, &Reflection::AddString, "x");
        break;
      case FD::CPPTYPE_MESSAGE:
        // Called at depth 0, this fills the message and three levels below it; at depth 3 a nested
        // message is no longer entered. A map still gets its entry there, so its key appears, but
        // a message held as the map's value stays unfilled.
        if (f->is_map() || depth < kMaxDepth)
          FillProto(f->is_repeated() ? *r->AddMessage(&msg, f) : *r->MutableMessage(&msg, f), depth + 1);
        break;
    }
  }
}

}  // namespace server::docs::schema
