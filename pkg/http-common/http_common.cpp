/*
 * Helpers for reading JSON records: one finds a member by key, tolerating a difference in case,
 * and one words the failure when a value has the wrong type.
 */
#include "pkg/http-common/http_common.h"

#include <fmt/format.h>

namespace http_common::detail {

namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

}  // namespace

// An exact key wins; otherwise "ID" also finds "id". The returned pointer points into obj and must
// not outlive it.
const nlohmann::json* FindMember(const nlohmann::json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  if (auto it = obj.find(std::string(key)); it != obj.end()) return &*it;
  for (auto it = obj.begin(); it != obj.end(); ++it)
    if (EqualFold(it.key(), key)) return &it.value();
  return nullptr;
}

errcode::Status Mismatch(std::string_view where, const nlohmann::json& j, std::string_view want) {
  return errcode::Status::Failf("json: cannot unmarshal {} into field {} of type {}", j.type_name(), where, want);
}

}  // namespace http_common::detail
