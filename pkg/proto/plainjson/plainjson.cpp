/*
 * Converts protobuf messages to ordered JSON and back by reflection, so no message type needs code
 * of its own. Writing runs from ToJSON through Field to Scalar, which calls ToJSON again for a
 * nested message; reading runs from Decode through DecodeField to Put, which calls Decode again
 * for a nested object. Both directions take a field's key from RuleOf, so a change in the rule
 * table alters what is written and what is accepted together. Reading does not stop at a bad
 * value: it carries on and hands back the first error it met.
 */
#include "pkg/proto/plainjson/plainjson.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pkg/utils/json.h"
#include "pkg/utils/json_parse.h"
#include "pkg/utils/utils.h"

namespace proto::plainjson {

namespace {

namespace pb = google::protobuf;
using OJ = nlohmann::ordered_json;

// The key is a view, into a literal of the table or into the descriptor's own name, so it must not
// be kept longer than the descriptor.
struct KeyRule {
  std::string_view key;  // empty: the field's own name
  bool always = false;   // written even at its zero value
};

// By full field name. Everything not listed follows the general rule.
const std::unordered_map<std::string_view, KeyRule>& Rules() {
  // Built once, on the first call. A name here that matches no field raises no error: if a schema
  // field is renamed, its entry stops applying and the field falls back to the general rule.
  static const std::unordered_map<std::string_view, KeyRule> rules = {
      // The web console reads these of every process, zero or not.
      {"export.ProcessDetail.cpu", {"", true}},
      {"export.ProcessDetail.mem", {"", true}},
      {"export.ProcessDetail.disk_read", {"", true}},
      {"export.ProcessDetail.disk_write", {"", true}},
      {"export.ProcessDetail.children", {"", true}},
      // The container engine's statistics answer.
      {"export.ApiStats.CPUStats", {"cpu_stats"}},
      {"export.ApiStats.PreCPUStats", {"precpu_stats"}},
      {"export.ApiStats.MemoryStats", {"memory_stats"}},
      {"export.CPUStats.CPUUsage", {"cpu_usage"}},
      {"export.CPUStats.SystemUsage", {"system_cpu_usage"}},
      {"export.CPUUsage.TotalUsage", {"total_usage"}},
      {"export.CPUUsage.PerCPUUsage", {"percpu_usage"}},
      {"export.MemoryStats.Total", {"limit"}},
      {"export.MemoryStats.Usage", {"usage"}},
      {"export.MemoryStats.Stats", {"stats"}},
      {"export.MemoryStatsStats.Cache", {"cache"}},
      {"export.MemoryStatsStats.InactiveFile", {"inactive_file"}},
      {"export.NetworkStats.RxBytes", {"rx_bytes"}},
      {"export.NetworkStats.TxBytes", {"tx_bytes"}},
  };
  return rules;
}

// The returned key is never the empty marker: export.MemoryStats.Total gives "limit", while
// export.ProcessDetail.cpu, listed with an empty key, gives "cpu" with always set.
KeyRule RuleOf(const pb::FieldDescriptor* f) {
  auto it = Rules().find(f->full_name());
  KeyRule rule = it == Rules().end() ? KeyRule{} : it->second;
  if (rule.key.empty()) rule.key = f->name();
  return rule;
}

// ---- writing ----

// At most `max` bytes of a text, without splitting a UTF-8 sequence. The
// text is read in place, so a long one is never copied whole.
OJ Text(const pb::Message& m, const pb::FieldDescriptor* f, int index, size_t max) {
  const pb::Reflection* r = m.GetReflection();
  // The reflection call may put the text here when the field does not hold it as a std::string, so
  // scratch has to live as long as the reference below.
  std::string scratch;
  const std::string& text =
      index >= 0 ? r->GetRepeatedStringReference(m, f, index, &scratch) : r->GetStringReference(m, f, &scratch);
  return std::string(utils::Utf8Prefix(text, max));
}

// An index of -1 reads a singular field, 0 and up an element of a repeated one. The two families
// of getters cannot be swapped: reflection aborts when the singular getter is used on a repeated
// field.
OJ Scalar(const pb::Message& m, const pb::FieldDescriptor* f, int index, size_t max_text) {
  const pb::Reflection* r = m.GetReflection();
  const bool rep = index >= 0;
  switch (f->cpp_type()) {
    case pb::FieldDescriptor::CPPTYPE_INT32:
      return rep ? r->GetRepeatedInt32(m, f, index) : r->GetInt32(m, f);
    case pb::FieldDescriptor::CPPTYPE_INT64:
      return rep ? r->GetRepeatedInt64(m, f, index) : r->GetInt64(m, f);
    case pb::FieldDescriptor::CPPTYPE_UINT32:
      return rep ? r->GetRepeatedUInt32(m, f, index) : r->GetUInt32(m, f);
    case pb::FieldDescriptor::CPPTYPE_UINT64:
      return rep ? r->GetRepeatedUInt64(m, f, index) : r->GetUInt64(m, f);
    case pb::FieldDescriptor::CPPTYPE_DOUBLE: {
      double v = rep ? r->GetRepeatedDouble(m, f, index) : r->GetDouble(m, f);
      // JSON has no NaN or infinity, so null stands in for them.
      return std::isfinite(v) ? OJ(v) : OJ(nullptr);
    }
    case pb::FieldDescriptor::CPPTYPE_FLOAT: {
      float v = rep ? r->GetRepeatedFloat(m, f, index) : r->GetFloat(m, f);
      // The float is widened to double when stored, so 0.1f is held as about 0.100000001.
      return std::isfinite(v) ? OJ(v) : OJ(nullptr);
    }
    case pb::FieldDescriptor::CPPTYPE_BOOL:
      return rep ? r->GetRepeatedBool(m, f, index) : r->GetBool(m, f);
    case pb::FieldDescriptor::CPPTYPE_ENUM:
      // The number is read rather than the enum's descriptor, so a value the schema does not list
      // is still written as it is.
      return rep ? r->GetRepeatedEnumValue(m, f, index) : r->GetEnumValue(m, f);
    case pb::FieldDescriptor::CPPTYPE_STRING:
      return Text(m, f, index, max_text);
    case pb::FieldDescriptor::CPPTYPE_MESSAGE:
      // max_text goes down with the recursion, so the limit holds for each text by itself, not for
      // the whole output.
      return ToJSON(rep ? r->GetRepeatedMessage(m, f, index) : r->GetMessage(m, f), max_text);
  }
  return nullptr;
}

// Gives the key as object key text: a string as it stands, an integer or bool in its JSON form,
// such as 7 as "7". PutMapKey undoes this. The key is read without a length limit, as two long
// keys cut to the same prefix would fall together.
std::string MapKey(const pb::Message& entry) {
  const pb::FieldDescriptor* key = entry.GetDescriptor()->map_key();
  OJ k = Scalar(entry, key, -1, std::string::npos);
  return k.is_string() ? k.get<std::string>() : k.dump();
}

OJ Field(const pb::Message& m, const pb::FieldDescriptor* f, size_t max_text) {
  const pb::Reflection* r = m.GetReflection();
  // This test must come before is_repeated, which is also true for a map field; otherwise a map
  // would be written as an array of entries.
  if (f->is_map()) {
    // Keys are compared as text, so the integer keys 2 and 10 come out as "10", then "2".
    std::vector<std::pair<std::string, OJ>> entries;
    for (int i = 0; i < r->FieldSize(m, f); ++i) {
      const pb::Message& entry = r->GetRepeatedMessage(m, f, i);
      entries.emplace_back(MapKey(entry), Scalar(entry, entry.GetDescriptor()->map_value(), -1, max_text));
    }
    // Map order on the wire means nothing; sorted keys keep the text stable.
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    OJ obj = OJ::object();
    for (auto& [k, v] : entries) obj[k] = std::move(v);
    return obj;
  }
  if (f->is_repeated()) {
    OJ arr = OJ::array();
    for (int i = 0; i < r->FieldSize(m, f); ++i) arr.push_back(Scalar(m, f, i, max_text));
    return arr;
  }
  return Scalar(m, f, -1, max_text);
}

bool IsZero(const pb::Message& m, const pb::FieldDescriptor* f) {
  const pb::Reflection* r = m.GetReflection();
  // Repeated fields, maps among them, have to be answered here, since HasField may not be called
  // on them.
  if (f->is_repeated()) return r->FieldSize(m, f) == 0;
  // For a proto3 scalar HasField means "not the zero value"; for a message
  // or a oneof member it means "present".
  return !r->HasField(m, f);
}

// ---- reading ----

template <class J>
std::string Kind(const J& v) {
  return v.type_name();
}

template <class J>
errcode::Status Mismatch(const J& v, const pb::FieldDescriptor* f) {
  return errcode::Status::Failf("json: cannot unmarshal {} into field {} of type {}", Kind(v), f->full_name(),
                                f->type_name());
}

// Stores v in out only if it is an integer that fits T; otherwise returns false and leaves out
// unset. The JSON parser keeps non-negative integers as unsigned and negative ones as signed,
// hence two branches. A number written with a fraction, even 1.0, is held as a float and refused.
template <class T, class J>
bool IntegerIn(const J& v, T* out) {
  if (v.is_number_unsigned()) {
    auto u = v.template get<uint64_t>();
    // Compared as 64-bit unsigned, before any narrowing: for int32_t, 2147483648 is above
    // 2147483647 and refused instead of turning negative.
    if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) return false;
    *out = static_cast<T>(u);
    return true;
  }
  if (v.is_number_integer()) {
    auto s = v.template get<int64_t>();
    if constexpr (std::is_unsigned_v<T>) {
      // The sign is tested first, because -1 cast to uint64_t would become the largest value.
      if (s < 0 || static_cast<uint64_t>(s) > std::numeric_limits<T>::max()) return false;
    } else {
      if (s < std::numeric_limits<T>::min() || s > std::numeric_limits<T>::max()) return false;
    }
    *out = static_cast<T>(s);
    return true;
  }
  return false;
}

// Declared ahead because Put and Decode call each other for nested messages.
template <class J>
errcode::Status Decode(const J& j, pb::Message* msg);

// Sets a singular field, or appends to a repeated one.
template <class J>
errcode::Status Put(const J& v, pb::Message* m, const pb::FieldDescriptor* f) {
  const pb::Reflection* r = m->GetReflection();
  const bool rep = f->is_repeated();
  switch (f->cpp_type()) {
    case pb::FieldDescriptor::CPPTYPE_INT32:
    case pb::FieldDescriptor::CPPTYPE_ENUM: {
      int32_t x;
      if (!IntegerIn(v, &x)) return Mismatch(v, f);
      // Enums share the int32 range check but are set by number, so a value the schema does not
      // list is not turned down here.
      if (f->cpp_type() == pb::FieldDescriptor::CPPTYPE_ENUM) {
        rep ? r->AddEnumValue(m, f, x) : r->SetEnumValue(m, f, x);
      } else {
        rep ? r->AddInt32(m, f, x) : r->SetInt32(m, f, x);
      }
      return errcode::Status::OK();
    }
    case pb::FieldDescriptor::CPPTYPE_INT64: {
      int64_t x;
      if (!IntegerIn(v, &x)) return Mismatch(v, f);
      rep ? r->AddInt64(m, f, x) : r->SetInt64(m, f, x);
      return errcode::Status::OK();
    }
    case pb::FieldDescriptor::CPPTYPE_UINT32: {
      uint32_t x;
      if (!IntegerIn(v, &x)) return Mismatch(v, f);
      rep ? r->AddUInt32(m, f, x) : r->SetUInt32(m, f, x);
      return errcode::Status::OK();
    }
    case pb::FieldDescriptor::CPPTYPE_UINT64: {
      uint64_t x;
      if (!IntegerIn(v, &x)) return Mismatch(v, f);
      rep ? r->AddUInt64(m, f, x) : r->SetUInt64(m, f, x);
      return errcode::Status::OK();
    }
    case pb::FieldDescriptor::CPPTYPE_DOUBLE:
    case pb::FieldDescriptor::CPPTYPE_FLOAT: {
      // Integers are numbers too, so 30 is accepted for a double field.
      if (!v.is_number()) return Mismatch(v, f);
      double x = v.template get<double>();
      if (f->cpp_type() == pb::FieldDescriptor::CPPTYPE_DOUBLE) {
        rep ? r->AddDouble(m, f, x) : r->SetDouble(m, f, x);
      } else {
        rep ? r->AddFloat(m, f, static_cast<float>(x)) : r->SetFloat(m, f, static_cast<float>(x));
      }
      return errcode::Status::OK();
    }
    case pb::FieldDescriptor::CPPTYPE_BOOL:
      if (!v.is_boolean()) return Mismatch(v, f);
      rep ? r->AddBool(m, f, v.template get<bool>()) : r->SetBool(m, f, v.template get<bool>());
      return errcode::Status::OK();
    case pb::FieldDescriptor::CPPTYPE_STRING:
      if (!v.is_string()) return Mismatch(v, f);
      rep ? r->AddString(m, f, v.template get<std::string>()) : r->SetString(m, f, v.template get<std::string>());
      return errcode::Status::OK();
    case pb::FieldDescriptor::CPPTYPE_MESSAGE:
      // Decode would refuse a non-object as well, but its error names only the message type;
      // checking here lets the error name the field.
      if (!v.is_object()) return Mismatch(v, f);
      // MutableMessage marks the field present, so {} gives an empty but present message. If the
      // field already holds a message, the object is merged into it.
      return Decode(v, rep ? r->AddMessage(m, f) : r->MutableMessage(m, f));
  }
  return Mismatch(v, f);
}

// A map key arrives as a JSON object key, so always as text.
errcode::Status PutMapKey(const std::string& key, pb::Message* entry) {
  const pb::FieldDescriptor* f = entry->GetDescriptor()->map_key();
  if (f->cpp_type() == pb::FieldDescriptor::CPPTYPE_STRING) return Put(nlohmann::json(key), entry, f);
  // Integer and bool keys are read back as JSON, "7" to 7 and "true" to true. Text that parses to
  // another kind, such as "1.5" for an integer key, is refused by Put.
  nlohmann::json parsed = utils::ParseJSONOrDiscarded(key);
  if (parsed.is_discarded()) return errcode::Status::Failf("json: invalid map key {:?} for {}", key, f->full_name());
  return Put(parsed, entry, f);
}

template <class J>
errcode::Status DecodeField(const J& v, pb::Message* m, const pb::FieldDescriptor* f) {
  if (v.is_null()) return errcode::Status::OK();
  if (f->is_map()) {
    if (!v.is_object()) return Mismatch(v, f);
    errcode::Status first;
    for (auto it = v.begin(); it != v.end(); ++it) {
      pb::Message* entry = m->GetReflection()->AddMessage(m, f);
      errcode::Status s = PutMapKey(it.key(), entry);
      // A null value keeps the entry with its value unset, so {"a": null} still yields the key
      // "a".
      if (s.Ok() && !it.value().is_null()) s = Put(it.value(), entry, entry->GetDescriptor()->map_value());
      if (!s.Ok() && first.Ok()) first = s;
    }
    return first;
  }
  if (f->is_repeated()) {
    if (!v.is_array()) return Mismatch(v, f);
    errcode::Status first;
    for (const auto& e : v) {
      // A null in a list of messages adds an empty message, so the elements after it keep their
      // positions. In a list of scalars it goes to Put, which reports a mismatch and adds nothing.
      errcode::Status s = e.is_null() && f->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE
                              ? (m->GetReflection()->AddMessage(m, f), errcode::Status::OK())
                              : Put(e, m, f);
      if (!s.Ok() && first.Ok()) first = s;
    }
    return first;
  }
  return Put(v, m, f);
}

// The field for a key: an exact match first, else one that differs only in
// letter case.
const pb::FieldDescriptor* FieldForKey(const pb::Descriptor* d, std::string_view key) {
  const pb::FieldDescriptor* folded = nullptr;
  for (int i = 0; i < d->field_count(); ++i) {
    // A renamed field answers only to its own key: export.MemoryStats.Total is found by "limit",
    // not by "total".
    std::string_view own = RuleOf(d->field(i)).key;
    if (own == key) return d->field(i);
    // The first case-insensitive match is only remembered, as a later field may still match
    // exactly: with fields "ID" and "id", the key "id" must reach the second.
    if (folded == nullptr && utils::EqualFold(own, key)) folded = d->field(i);
  }
  return folded;
}

template <class J>
errcode::Status Decode(const J& j, pb::Message* msg) {
  if (!j.is_object()) {
    return errcode::Status::Failf("json: cannot unmarshal {} into {}", Kind(j), msg->GetDescriptor()->full_name());
  }
  errcode::Status first;
  for (auto it = j.begin(); it != j.end(); ++it) {
    const pb::FieldDescriptor* f = FieldForKey(msg->GetDescriptor(), it.key());
    // An unknown key is no error, so answers may carry more than the schema describes.
    if (f == nullptr) continue;
    errcode::Status s = DecodeField(it.value(), msg, f);
    if (!s.Ok() && first.Ok()) first = s;
  }
  return first;
}

}  // namespace

nlohmann::ordered_json ToJSON(const pb::Message& msg, size_t max_text) {
  // Starts as an object because a default JSON value is null; a message with nothing to write must
  // give {}.
  OJ out = OJ::object();
  const pb::Descriptor* d = msg.GetDescriptor();
  for (int i = 0; i < d->field_count(); ++i) {
    const pb::FieldDescriptor* f = d->field(i);
    KeyRule rule = RuleOf(f);
    // The always flag counts only for a zero value: a ProcessDetail with only pid set still writes
    // "cpu":0, while its zero ppid is left out.
    if (!IsZero(msg, f)) {
      out[std::string(rule.key)] = Field(msg, f, max_text);
    } else if (rule.always) {
      // An empty list or an absent message is written as null.
      out[std::string(rule.key)] = f->is_repeated() || f->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE
                                       ? OJ(nullptr)
                                       : Field(msg, f, max_text);
    }
  }
  return out;
}

// Uses the default limit of ToJSON, so texts are written whole.
std::string Marshal(const pb::Message& msg) { return utils::DumpJSON(ToJSON(msg)); }

// This JSON type holds its keys sorted, so when two spellings of one field's key are present, the
// one that sorts later is applied last, not the one later in the text.
errcode::Status FromJSON(const nlohmann::json& j, pb::Message* msg) { return Decode(j, msg); }
errcode::Status FromJSON(const nlohmann::ordered_json& j, pb::Message* msg) { return Decode(j, msg); }

errcode::Status Unmarshal(std::string_view text, pb::Message* msg) {
  // Ordered, so that of two keys for one field the later one wins, as in
  // the text.
  OJ j = utils::ParseOrderedJSONOrDiscarded(text);
  if (j.is_discarded()) return errcode::Status::Fail("json: invalid JSON text");
  // msg is not cleared first: fields the text does not name keep their values, and lists are
  // appended to. Pass a fresh message to get just what the text says.
  return Decode(j, msg);
}

}  // namespace proto::plainjson
