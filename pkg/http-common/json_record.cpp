/*
 * Looks up JSON members by key, tolerating a difference in case, and words the type mismatch
 * failures that the decoders return.
 */
#include "pkg/http-common/json_record.h"

#include <fmt/format.h>

#include "pkg/utils/utils.h"

namespace http_common::detail {

const nlohmann::json* FindMember(const nlohmann::json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  // Exact matches win; among case variants, the first in the object's sorted order does.
  if (auto it = obj.find(std::string(key)); it != obj.end()) return &*it;
  for (auto it = obj.begin(); it != obj.end(); ++it)
    if (utils::EqualFold(it.key(), key)) return &it.value();
  return nullptr;
}

errcode::Status Mismatch(std::string_view where, const nlohmann::json& j, std::string_view want) {
  return errcode::Status::Failf("json: cannot unmarshal {} into field {} of type {}", j.type_name(), where, want);
}

}  // namespace http_common::detail
