// JSON for the plain records of this package. A record lists its members
// once, in wire order, in a Visit member:
//
//   template <class V> void Visit(V& v) { v("id", ID, kOmitEmpty); v("name", Name); }
//
// A request record may also give a member its binding rules as a text
// (web binding reads them; see pkg/web/bind.h): v("name", Name, "required").
// The REST description (internal/server/docs) reads the same list: the
// members' types, the "required" rule, kRequiredInDescription and, for a
// member held as JSON itself, its JSONType.
//
// ToJSON writes the members in that order, leaving out those marked
// kOmitEmpty when they are false, 0, empty text or an empty list; a list
// that is not marked and empty is written as null, or as [] when marked
// kEmptyList. FromJSON matches keys without regard to case (an exact match
// first), ignores keys the record does not have and leaves a member as it
// is for an absent key or null.
// Times (utils::TimePoint) are written as RFC 3339 text in the local zone.
#pragma once

#include <cctype>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/errcode/status.h"
#include "pkg/utils/type_traits.h"
#include "pkg/utils/utils.h"

namespace http_common {

inline constexpr int kOmitEmpty = 1;
inline constexpr int kEmptyList = 2;
// A request member that binding lets be absent, so that the service answers
// its own error for it (a login without its captcha is a captcha that has
// expired), while no request succeeds without it: the REST description
// lists it as required.
inline constexpr int kRequiredInDescription = 4;

// The JSON a member held as JSON itself (nlohmann::json) takes, for a
// handler that reads the value as it likes: the REST description gives this
// type. v("value", Value, JSONType::kBoolean).
enum class JSONType { kBoolean, kString, kInteger, kNumber };

namespace detail {

using utils::IsOptional;
using utils::IsStringMap;
using utils::IsVector;

template <class T>
bool IsEmpty(const T& v) {
  if constexpr (std::is_same_v<T, std::string> || IsVector<T>::value)
    return v.empty();
  else if constexpr (std::is_arithmetic_v<T>)
    return v == T{};
  else
    return false;  // records are never empty
}

template <class T>
nlohmann::ordered_json Encode(const T& v);

// The flags among a member's extra arguments; others (such as the request
// rules that web binding reads) are not this package's.
template <class... Extra>
int FlagsOf(const Extra&... extra) {
  int flags = 0;
  (
      [&] {
        if constexpr (std::is_integral_v<Extra>) flags |= static_cast<int>(extra);
      }(),
      ...);
  return flags;
}

class Writer {
 public:
  template <class T, class... Extra>
  void operator()(std::string_view key, const T& field, const Extra&... extra) {
    const int flags = FlagsOf(extra...);
    if ((flags & kOmitEmpty) && IsEmpty(field)) return;
    if constexpr (IsVector<T>::value) {
      if ((flags & kEmptyList) && field.empty()) {
        out[std::string(key)] = nlohmann::ordered_json::array();
        return;
      }
    }
    out[std::string(key)] = Encode(field);
  }
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
};

template <class T>
nlohmann::ordered_json Encode(const T& v) {
  if constexpr (IsVector<T>::value) {
    if (v.empty()) return nullptr;
    auto a = nlohmann::ordered_json::array();
    for (const auto& e : v) a.push_back(Encode(e));
    return a;
  } else if constexpr (std::is_same_v<T, std::string> || std::is_arithmetic_v<T>) {
    return nlohmann::ordered_json(v);
  } else if constexpr (std::is_same_v<T, utils::TimePoint>) {
    return utils::FormatRFC3339Nano(v);
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    return nlohmann::ordered_json(v);
  } else {
    Writer w;
    const_cast<T&>(v).Visit(w);
    return std::move(w.out);
  }
}

// The object's member named `key`: an exact match, else one that differs
// only in case; nullptr when there is none.
const nlohmann::json* FindMember(const nlohmann::json& obj, std::string_view key);

errcode::Status Mismatch(std::string_view where, const nlohmann::json& j, std::string_view want);

template <class T>
errcode::Status Decode(const nlohmann::json& j, T& out, const std::string& where);

class Reader {
 public:
  Reader(const nlohmann::json& obj, std::string where) : obj_(obj), where_(std::move(where)) {}
  template <class T, class... Extra>
  void operator()(std::string_view key, T& field, const Extra&...) {
    if (!status.Ok()) return;
    const nlohmann::json* m = FindMember(obj_, key);
    if (!m || m->is_null()) return;
    status = Decode(*m, field, where_.empty() ? std::string(key) : where_ + "." + std::string(key));
  }
  errcode::Status status;

 private:
  const nlohmann::json& obj_;
  std::string where_;
};

template <class T>
errcode::Status Decode(const nlohmann::json& j, T& out, const std::string& where) {
  if constexpr (std::is_same_v<T, std::string>) {
    if (!j.is_string()) return Mismatch(where, j, "string");
    out = j.get<std::string>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!j.is_boolean()) return Mismatch(where, j, "bool");
    out = j.get<bool>();
  } else if constexpr (std::is_integral_v<T>) {
    if (!j.is_number_integer()) return Mismatch(where, j, "integer");
    if constexpr (std::is_unsigned_v<T>) {
      if (!j.is_number_unsigned() && j.get<int64_t>() < 0) return Mismatch(where, j, "unsigned integer");
      out = static_cast<T>(j.get<uint64_t>());
    } else {
      out = static_cast<T>(j.get<int64_t>());
    }
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!j.is_number()) return Mismatch(where, j, "number");
    out = j.get<T>();
  } else if constexpr (IsVector<T>::value) {
    if (!j.is_array()) return Mismatch(where, j, "array");
    T list;
    for (size_t i = 0; i < j.size(); ++i) {
      typename T::value_type e{};
      if (!j[i].is_null())
        if (auto st = Decode(j[i], e, where + "[" + std::to_string(i) + "]"); !st.Ok()) return st;
      list.push_back(std::move(e));
    }
    out = std::move(list);
  } else {
    if (!j.is_object()) return Mismatch(where, j, "object");
    Reader r(j, where);
    out.Visit(r);
    return r.status;
  }
  return errcode::Status::OK();
}

}  // namespace detail

template <class T>
nlohmann::ordered_json ToJSON(const T& rec) {
  return detail::Encode(rec);
}

template <class T>
errcode::Status FromJSON(const nlohmann::json& j, T& rec) {
  return detail::Decode(j, rec, "");
}

}  // namespace http_common
