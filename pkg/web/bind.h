// Request binding: a JSON body (or the query) decoded into a record and
// checked against the rules its fields carry. A record lists its fields once:
//
//   struct CreateUserRequest {
//     std::string name, password, desc;
//     template <class V>
//     void Visit(V& v) {
//       v("name", name, "required,nameValidate,min=3,max=63");
//       v("password", password, "required,min=8,max=32");
//       v("desc", desc, "max=255");
//     }
//   };
//   CreateUserRequest req;
//   if (auto st = web::BindJSON(c, req); !st.Ok()) { ... st.Message() ... }
//
// The records of pkg/http-common serve as they are: their flags (kOmitEmpty)
// may stand beside the rules, v("id", ID, kOmitEmpty, "required").
//
// Decoding follows the usual JSON decoder of our clients: keys match without
// regard to case, unknown keys are ignored, null leaves a field alone, a value
// of the wrong kind (a text for a number, 1.5 for an integer) fails.
//
// Rules, comma-separated; "required" is non-zero for a number, non-empty for
// a text, true for a flag, present for a list or an optional:
//   required  omitempty (skip the other rules when the value is zero)
//   min=N max=N len=N gt=N gte=N lt=N lte=N   characters of a text, the
//             value of a number, elements of a list
//   oneof=a b c   one of the blank-separated words (texts and integers)
//   any name given to RegisterValidation
// Nested records are checked as well. All failures are reported, one line
// each: "Key: 'name' Error:Field validation for 'name' failed on the
// 'required' tag".
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/errcode/status.h"
#include "pkg/utils/json_parse.h"
#include "pkg/utils/type_traits.h"

namespace web {

class Context;

// A custom rule: true when the value passes. It sees the field's value as
// JSON (a text, number or flag; null for anything else).
using ValidationRule = std::function<bool(const nlohmann::json& value)>;
// Registers a rule under `name`; call at start-up, before requests arrive.
void RegisterValidation(std::string name, ValidationRule rule);

// JSON bodies nest at most this deep (pkg/utils/json_parse.h says why).
inline constexpr int kMaxJSONDepth = utils::kMaxJSONDepth;

// Parses a JSON text through the shared entry point: an empty body fails
// with "EOF", one nested deeper than kMaxJSONDepth with "exceeded max depth".
errcode::Status ParseJSON(std::string_view text, nlohmann::json& out);

// The request body as JSON, parsed once per request: the first step that
// asks (the audit step, then the handler's binding) reads and parses it, and
// every later one gets the same value or the same failure. A body whose
// strings are not all UTF-8 is refused (err names the field), and its value
// is the body with U+FFFD in their place, for the audit trail only.
struct ParsedBody {
  std::shared_ptr<const nlohmann::json> value;  // null when the body was not read or did not parse
  errcode::Status err;                          // why not, or why it is refused
  utils::JSONFault fault;                       // where it did not parse (err is the read's failure otherwise)
  bool read = false;                            // the body was read (it may still not parse)
  size_t size = 0;                              // the body's length in bytes, when read
};
std::shared_ptr<const ParsedBody> ParseBodyOnce(Context& c);

namespace bind_detail {

using Json = nlohmann::json;

template <class T, class = void>
struct IsRecord : std::false_type {};
struct ProbeVisitor {
  template <class... A>
  void operator()(A&&...) {}
};
template <class T>
struct IsRecord<T, std::void_t<decltype(std::declval<T&>().Visit(std::declval<ProbeVisitor&>()))>> : std::true_type {};

using utils::IsOptional;
using utils::IsStringMap;
using utils::IsVector;

// Failure texts shared by the decoder.
errcode::Status TypeError(const Json& j, std::string_view path, std::string_view want);
bool KeyMatches(std::string_view have, std::string_view want);
// Checks one field's rules; failures are appended to `out`.
struct Measured {
  bool zero = true;       // the value counts as absent
  bool has_size = false;  // size holds a measure for min/max/...
  double size = 0;
  std::optional<std::string> word;  // the value's text for oneof
  Json value;                       // what a custom rule sees
};
void CheckRules(std::string_view path, std::string_view key, std::string_view rules, const Measured& m,
                std::vector<std::string>& out);
size_t CountRunes(std::string_view s);

template <class T>
errcode::Status Decode(const Json& j, T& out, const std::string& path, bool text);
template <class T>
void Validate(const T& value, const std::string& path, std::vector<std::string>& out);

template <class I>
errcode::Status DecodeInteger(const Json& j, I& out, const std::string& path, bool text) {
  const Json* src = &j;
  Json parsed;
  if (text && j.is_string()) {
    const std::string& s = j.get_ref<const std::string&>();
    if (s.empty()) {
      out = 0;
      return {};
    }
    parsed = utils::ParseJSONOrDiscarded(s);
    src = &parsed;
  }
  if (src->is_number_unsigned()) {
    uint64_t v = src->template get<uint64_t>();
    if (v > static_cast<uint64_t>(std::numeric_limits<I>::max())) return TypeError(j, path, "integer in range");
    out = static_cast<I>(v);
    return {};
  }
  if (src->is_number_integer()) {
    int64_t v = src->template get<int64_t>();
    if constexpr (std::is_unsigned_v<I>) {
      if (v < 0) return TypeError(j, path, "unsigned integer");
    } else {
      if (v < static_cast<int64_t>(std::numeric_limits<I>::min()) ||
          v > static_cast<int64_t>(std::numeric_limits<I>::max()))
        return TypeError(j, path, "integer in range");
    }
    out = static_cast<I>(v);
    return {};
  }
  return TypeError(j, path, std::is_unsigned_v<I> ? "unsigned integer" : "integer");
}

struct Decoder {
  const Json& object;
  const std::string& prefix;
  bool text;
  errcode::Status err;

  template <class F, class... Extra>
  void operator()(std::string_view key, F& field, const Extra&...) {
    if (!err.Ok()) return;
    const Json* found = nullptr;
    if (auto it = object.find(key); it != object.end()) {
      found = &*it;
    } else {
      for (auto it2 = object.begin(); it2 != object.end(); ++it2) {
        if (KeyMatches(it2.key(), key)) {
          found = &*it2;
          break;
        }
      }
    }
    if (!found || found->is_null()) return;
    err = Decode(*found, field, prefix.empty() ? std::string(key) : prefix + "." + std::string(key), text);
  }
};

template <class T>
errcode::Status Decode(const Json& j, T& out, const std::string& path, bool text) {
  if (j.is_null()) return {};
  if constexpr (std::is_same_v<T, Json>) {
    out = j;
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!j.is_string()) return TypeError(j, path, "string");
    out = j.get_ref<const std::string&>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (text && j.is_string()) {
      const auto& s = j.get_ref<const std::string&>();
      if (s == "true" || s == "1") {
        out = true;
      } else if (s == "false" || s == "0" || s.empty()) {
        out = false;
      } else {
        return TypeError(j, path, "bool");
      }
      return {};
    }
    if (!j.is_boolean()) return TypeError(j, path, "bool");
    out = j.get<bool>();
  } else if constexpr (std::is_integral_v<T>) {
    return DecodeInteger(j, out, path, text);
  } else if constexpr (std::is_floating_point_v<T>) {
    if (text && j.is_string()) {
      Json parsed = utils::ParseJSONOrDiscarded(j.get_ref<const std::string&>());
      if (!parsed.is_number()) return TypeError(j, path, "number");
      out = parsed.get<T>();
      return {};
    }
    if (!j.is_number()) return TypeError(j, path, "number");
    out = j.get<T>();
  } else if constexpr (IsOptional<T>::value) {
    typename T::value_type v{};
    if (auto st = Decode(j, v, path, text); !st.Ok()) return st;
    out = std::move(v);
  } else if constexpr (IsVector<T>::value) {
    if (text && !j.is_array()) {  // a single query value
      out.clear();
      out.emplace_back();
      return Decode(j, out.back(), path, text);
    }
    if (!j.is_array()) return TypeError(j, path, "array");
    out.clear();
    out.reserve(j.size());
    for (size_t i = 0; i < j.size(); ++i) {
      out.emplace_back();
      if (auto st = Decode(j[i], out.back(), path + "[" + std::to_string(i) + "]", text); !st.Ok()) return st;
    }
  } else if constexpr (IsStringMap<T>::value) {
    if (!j.is_object()) return TypeError(j, path, "object");
    out.clear();
    for (auto it = j.begin(); it != j.end(); ++it) {
      typename T::mapped_type v{};
      if (auto st = Decode(*it, v, path + "." + it.key(), text); !st.Ok()) return st;
      out.emplace(it.key(), std::move(v));
    }
  } else if constexpr (IsRecord<T>::value) {
    if (!j.is_object()) return TypeError(j, path, "object");
    Decoder d{j, path, text, {}};
    out.Visit(d);
    return d.err;
  } else {
    static_assert(IsRecord<T>::value, "field type not supported by web binding");
  }
  return {};
}

template <class T>
Measured Measure(const T& v) {
  Measured m;
  if constexpr (std::is_same_v<T, std::string>) {
    m.zero = v.empty();
    m.has_size = true;
    m.size = static_cast<double>(CountRunes(v));
    m.word = v;
    m.value = v;
  } else if constexpr (std::is_same_v<T, bool>) {
    m.zero = !v;
    m.value = v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    m.zero = v == 0;
    m.has_size = true;
    m.size = static_cast<double>(v);
    if constexpr (std::is_integral_v<T>) m.word = std::to_string(v);
    m.value = v;
  } else if constexpr (IsOptional<T>::value) {
    if (v) {
      m = Measure(*v);
    }
    m.zero = !v.has_value();
  } else if constexpr (IsVector<T>::value || IsStringMap<T>::value) {
    m.has_size = true;
    m.size = static_cast<double>(v.size());
    m.zero = false;  // present; the decoder leaves absent lists empty, see ListPresence
  }
  return m;
}

// The rules among a member's extra arguments: the text one. Others (such as
// the JSON writer's flags of http_common) are not binding's.
template <class... Extra>
std::string_view RulesOf(const Extra&... extra) {
  std::string_view rules;
  (
      [&] {
        if constexpr (std::is_convertible_v<const Extra&, std::string_view>) rules = extra;
      }(),
      ...);
  return rules;
}

struct Validator {
  const std::string& prefix;
  std::vector<std::string>& out;
  const Json* source;  // the object the record came from, to tell absent lists

  template <class F, class... Extra>
  void operator()(std::string_view key, const F& field, const Extra&... extra) {
    std::string_view rules = RulesOf(extra...);
    std::string path = prefix.empty() ? std::string(key) : prefix + "." + std::string(key);
    if (!rules.empty()) {
      Measured m = Measure(field);
      if constexpr (IsVector<F>::value || IsStringMap<F>::value) {
        m.zero = !Present(key);
      }
      CheckRules(path, key, rules, m, out);
    }
    if constexpr (IsRecord<F>::value) {
      Validate(field, path, out, Child(key));
    }
  }

  bool Present(std::string_view key) const {
    if (!source || !source->is_object()) return false;
    for (auto it = source->begin(); it != source->end(); ++it)
      if (KeyMatches(it.key(), key) && !it->is_null()) return true;
    return false;
  }
  const Json* Child(std::string_view key) const {
    if (!source || !source->is_object()) return nullptr;
    for (auto it = source->begin(); it != source->end(); ++it)
      if (KeyMatches(it.key(), key)) return &*it;
    return nullptr;
  }

  template <class T>
  static void Validate(const T& value, const std::string& path, std::vector<std::string>& out, const Json* source) {
    Validator v{path, out, source};
    const_cast<T&>(value).Visit(v);
  }
};

}  // namespace bind_detail

// Decodes `j` into the record and checks its rules. `text` accepts texts for
// numbers and flags, as query values are.
template <class T>
errcode::Status DecodeJSON(const nlohmann::json& j, T& out, bool text = false) {
  static_assert(bind_detail::IsRecord<T>::value, "DecodeJSON needs a record with Visit");
  const std::string root;
  if (!j.is_object()) return bind_detail::TypeError(j, "", "object");
  if (auto st = bind_detail::Decode(j, out, root, text); !st.Ok()) return st;
  std::vector<std::string> failures;
  bind_detail::Validator::Validate(out, root, failures, &j);
  if (failures.empty()) return {};
  std::string text_out;
  for (const auto& f : failures) {
    if (!text_out.empty()) text_out += '\n';
    text_out += f;
  }
  return errcode::Status::Fail(std::move(text_out));
}

// The request body as JSON into the record.
template <class T>
errcode::Status BindJSON(Context& c, T& out);

// The query into the record: a key given once is a text, given more often a
// list; texts convert to numbers and flags.
template <class T>
errcode::Status BindQuery(const Context& c, T& out);

// Non-template half, in bind.cpp.
nlohmann::json QueryJSON(const Context& c);

template <class T>
errcode::Status BindJSON(Context& c, T& out) {
  auto body = ParseBodyOnce(c);
  if (!body->err.Ok() || !body->value) return body->err;
  return DecodeJSON(*body->value, out);
}

template <class T>
errcode::Status BindQuery(const Context& c, T& out) {
  return DecodeJSON(QueryJSON(c), out, true);
}

}  // namespace web
