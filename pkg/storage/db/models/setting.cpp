/*
 * Keeps named settings of three kinds, integer, boolean and text, in one text column by wrapping
 * each value in a small JSON record that carries its kind. On writing, Set picks the kind from the
 * JSON value it is given and Encode turns the wrapper into text through Marshal. On reading,
 * Decode takes the column's text back through Unmarshal, and Get hands out the bare value without
 * its wrapper. The data is a string inside that JSON, so ParseInt and ParseBool decide which
 * stored texts still count as a number or a boolean.
 */
#include "pkg/storage/db/models/setting.h"

#include <charconv>

#include <nlohmann/json.hpp>

#include "pkg/storage/db/crud.h"
#include "pkg/utils/json_parse.h"

namespace storage::db::models {

namespace {

// The Go-style name of a JSON value's kind, as the error texts give it.
std::string KindName(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      return "<nil>";
    case nlohmann::json::value_t::number_float:
      return "float64";
    case nlohmann::json::value_t::number_unsigned:
      return "uint64";
    case nlohmann::json::value_t::object:
      return "map[string]interface {}";
    case nlohmann::json::value_t::array:
      return "[]interface {}";
    case nlohmann::json::value_t::binary:
      return "[]uint8";
    default:
      return v.type_name();
  }
}

// The whole text must be one decimal int64: "-6" gives -6, while "12a", "+5", " 5" and the empty
// text are invalid syntax.
Expected<int64_t> ParseInt(const std::string& s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec == std::errc::result_out_of_range)
    return Status::Failf("strconv.ParseInt: parsing \"{}\": value out of range", s);
  // from_chars stops at the first character it cannot use, so "12a" parses as 12 without an error;
  // comparing p with the end is what refuses the rest.
  if (ec != std::errc() || p != s.data() + s.size() || s.empty())
    return Status::Failf("strconv.ParseInt: parsing \"{}\": invalid syntax", s);
  return v;
}

// Only these twelve spellings count. Mixed forms such as "tRUE" are refused, and so is "yes".
Expected<bool> ParseBool(const std::string& s) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"})
    if (s == t) return true;
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"})
    if (s == f) return false;
  return Status::Failf("strconv.ParseBool: parsing \"{}\": invalid syntax", s);
}

}  // namespace

Expected<std::string> ValueWrapper::Marshal() const {
  std::string data;
  // The text follows the kind held in Data, not Type; whoever fills the wrapper keeps the two in
  // step, or Unmarshal will later read the data as the wrong kind.
  if (auto* i = std::get_if<int64_t>(&Data))
    data = std::to_string(*i);
  else if (auto* b = std::get_if<bool>(&Data))
    data = *b ? "true" : "false";
  else if (auto* s = std::get_if<std::string>(&Data))
    data = *s;
  else
    return Status::Fail("unsupported type: <nil>");
  // The ordered form keeps "type" ahead of "data"; the plain json type would sort the keys.
  nlohmann::ordered_json j;
  j["type"] = Type;
  j["data"] = data;
  // With the replace handler, bytes that are not UTF-8 become U+FFFD instead of making dump throw.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Expected<ValueWrapper> ValueWrapper::Unmarshal(const std::string& text) {
  nlohmann::json j = utils::ParseJSONOrDiscarded(text);
  if (j.is_discarded()) return Status::Fail("invalid character in setting value: not JSON");
  if (!j.is_object())
    return Status::Failf("json: cannot unmarshal {} into Go value of type models.ValueWrapper", j.type_name());
  std::string type, data;
  for (auto [key, field] : {std::pair{"type", &type}, std::pair{"data", &data}}) {
    auto it = j.find(key);
    // An absent or null field counts as empty text. An "int" without data then fails in ParseInt,
    // a "string" without data is the empty text, and a missing type ends as unsupported.
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string())
      return Status::Failf("json: cannot unmarshal {} into Go struct field .{} of type string", it->type_name(), key);
    *field = it->get<std::string>();
  }
  ValueWrapper w;
  w.Type = type;
  if (type == "int") {
    auto i = ParseInt(data);
    if (!i) return i.Err();
    w.Data = *i;
  } else if (type == "bool") {
    auto b = ParseBool(data);
    if (!b) return b.Err();
    w.Data = *b;
  } else if (type == "string") {
    w.Data = data;
  } else {
    return Status::Failf("unsupported type: {}", type);
  }
  return w;
}

Status Encode(const ValueWrapper& w, db::Value& v) {
  auto text = w.Marshal();
  if (!text) return text.Err();
  v = db::Value(*text);
  return Status::OK();
}

Status Decode(const db::Value& v, ValueWrapper& w) {
  if (v.IsNull()) return Status::Fail("failed to unmarshal value: <nil>");
  auto parsed = ValueWrapper::Unmarshal(v.Text());
  if (!parsed) return parsed.Err();
  // Assigned only after a full parse, so a failed decode leaves w as it was.
  w = std::move(*parsed);
  return Status::OK();
}

// An integer 0 or an empty text is not zero here, since its Type is set.
bool IsZero(const ValueWrapper& w) { return w.Type.empty() && std::holds_alternative<std::monostate>(w.Data); }

const db::Table<Setting>& Setting::Schema() {
  // The unique name is what lets Set's upsert find the existing row.
  static const auto t = db::Table<Setting>("settings")
                            .Id(&Setting::ID)
                            .Col(&Setting::Name, "name", db::Varchar(128), {.unique = true})
                            .Col(&Setting::Value, "value", db::Text());
  return t;
}

Status Setting::Set(db::Executor& ex, const std::string& name, const nlohmann::json& value) const {
  Setting s;
  s.Name = name;
  // The library reports unsigned values as integers too, hence the second test. A 6 parsed from
  // text is unsigned and takes the next branch, -6 takes this one, and 9223372036854775808 fits
  // neither and is refused as uint64.
  if (value.is_number_integer() && !value.is_number_unsigned()) {
    s.Value = ValueWrapper{"int", value.get<int64_t>()};
  } else if (value.is_number_unsigned() && value.get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) {
    s.Value = ValueWrapper{"int", value.get<int64_t>()};
  } else if (value.is_boolean()) {
    s.Value = ValueWrapper{"bool", value.get<bool>()};
  } else if (value.is_string()) {
    s.Value = ValueWrapper{"string", value.get<std::string>()};
  } else {
    return Status::Failf("unsupported type: {}", KindName(value));
  }
  // On a name already present only the value column is replaced, so the row keeps its id.
  return db::Upsert(ex, s, {"value"}).Err();
}

Expected<SettingData> Setting::Get(db::Executor& ex, const std::string& name) const {
  Setting s;
  if (Status st = s.GetByName(ex, name); !st.Ok()) return st;
  if (auto* i = std::get_if<int64_t>(&s.Value.Data)) return SettingData(*i);
  if (auto* b = std::get_if<bool>(&s.Value.Data)) return SettingData(*b);
  if (auto* t = std::get_if<std::string>(&s.Value.Data)) return SettingData(*t);
  return Status::Fail("unsupported type: <nil>");
}

Status Setting::GetByID(db::Executor& ex, uint64_t id) {
  return db::First(ex, db::Statement::Of<Setting>().Eq("id", id), *this);
}

Status Setting::GetByName(db::Executor& ex, const std::string& name) {
  return db::First(ex, db::Statement::Of<Setting>().Eq("name", name), *this);
}

}  // namespace storage::db::models
