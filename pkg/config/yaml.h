// Decoding YAML into plain records. Keys are matched without regard to
// case, unknown keys are ignored and an absent key leaves its field as it is.
// A record lists its fields once, in a Visit member:
//
//   template <class V> void Visit(V& v) { v("Port", Port); v("Cert", Cert, kRequired); }
//
// The same list serves decoding, required-key checks and writing samples.
#pragma once

#include <cctype>
#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "pkg/errcode/status.h"

namespace config {

using Duration = std::chrono::nanoseconds;

// A field flag: the key must be present (an empty list counts as present).
inline constexpr int kRequired = 1;

// "300ms", "1h30m", "-1.5s": the duration text form (units ns, us, µs, ms,
// s, m, h). Fails on anything else.
errcode::Expected<Duration> ParseDuration(std::string_view text);
// The same text form back: "1.5s", "500ms", "1h0m0s", "0s".
std::string FormatDuration(Duration d);

// The map entry whose key equals `key` without regard to case; an undefined
// node when there is none.
YAML::Node FindKey(const YAML::Node& map, std::string_view key);

class Decoder {
 public:
  explicit Decoder(YAML::Node node, std::string where = "") : node_(std::move(node)), where_(std::move(where)) {}

  template <class T>
  void operator()(std::string_view key, T& field, int flags = 0) {
    if (!status_.Ok()) return;
    std::string where = where_.empty() ? std::string(key) : where_ + "." + std::string(key);
    YAML::Node n = node_.IsMap() ? FindKey(node_, key) : YAML::Node();
    if (!n.IsDefined() || n.IsNull()) {
      if (flags & kRequired) missing_.push_back(where);
      return;
    }
    status_ = Decode(n, field, where);
  }

  const errcode::Status& status() const { return status_; }
  // Required keys that were absent, as dotted paths.
  const std::vector<std::string>& missing() const { return missing_; }

  template <class T>
  errcode::Status Decode(const YAML::Node& n, T& out, const std::string& where);

 private:
  YAML::Node node_;
  std::string where_;
  errcode::Status status_;
  std::vector<std::string> missing_;
};

namespace detail {
errcode::Status Bad(const std::string& where, const YAML::Node& n, std::string_view type);
errcode::Status DecodeScalar(const YAML::Node& n, std::string& out, const std::string& where);
errcode::Status DecodeScalar(const YAML::Node& n, bool& out, const std::string& where);
errcode::Status DecodeScalar(const YAML::Node& n, int64_t& out, const std::string& where);
errcode::Status DecodeScalar(const YAML::Node& n, Duration& out, const std::string& where);
}  // namespace detail

template <class T>
errcode::Status Decoder::Decode(const YAML::Node& n, T& out, const std::string& where) {
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool> || std::is_same_v<T, Duration>) {
    return detail::DecodeScalar(n, out, where);
  } else if constexpr (std::is_integral_v<T>) {
    int64_t v = 0;
    auto st = detail::DecodeScalar(n, v, where);
    if (!st.Ok()) return st;
    // in_range compares signed with unsigned soundly (uint64_t's maximum
    // does not fit an int64_t).
    if (!std::in_range<T>(v)) return detail::Bad(where, n, "an integer in range");
    out = static_cast<T>(v);
    return {};
  } else if constexpr (requires {
                         typename T::value_type;
                         out.push_back(std::declval<typename T::value_type>());
                       }) {
    if (!n.IsSequence()) return detail::Bad(where, n, "a list");
    out.clear();
    for (size_t i = 0; i < n.size(); ++i) {
      typename T::value_type item{};
      auto st = Decode(n[i], item, where + "[" + std::to_string(i) + "]");
      if (!st.Ok()) return st;
      out.push_back(std::move(item));
    }
    return {};
  } else if constexpr (requires { typename T::mapped_type; }) {
    if (!n.IsMap()) return detail::Bad(where, n, "a mapping");
    for (const auto& kv : n) {
      std::string key = kv.first.Scalar();
      for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      typename T::mapped_type v{};
      auto st = Decode(kv.second, v, where + "." + key);
      if (!st.Ok()) return st;
      out[key] = std::move(v);
    }
    return {};
  } else {
    if (!n.IsMap()) return detail::Bad(where, n, "a mapping");
    Decoder sub(n, where);
    out.Visit(sub);
    for (auto& m : sub.missing_) missing_.push_back(m);
    return sub.status_;
  }
}

// Decodes a whole document into `out`; the first failure, if any.
template <class T>
errcode::Status DecodeDocument(const YAML::Node& doc, T& out, std::vector<std::string>* missing = nullptr) {
  Decoder d(doc);
  if (!doc.IsMap()) return errcode::Status::Fail("the configuration is not a YAML mapping");
  out.Visit(d);
  if (missing) *missing = d.missing();
  return d.status();
}

}  // namespace config
