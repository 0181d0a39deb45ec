/*
 * Builds the IPC list reply; starting from array() keeps "items" [] when Items is empty.
 */
#include "pkg/http-common/node.h"

namespace http_common {

nlohmann::ordered_json ToJSON(const ListIpcResponse& r) {
  auto items = nlohmann::ordered_json::array();
  for (const auto& i : r.Items) items.push_back(ToJSON(i));
  return nlohmann::ordered_json{{"items", std::move(items)}};
}

}  // namespace http_common
