#include "internal/agent/server/call_log.h"

#include <algorithm>
#include <cctype>

#include "pkg/proto/plainjson/plainjson.h"
#include "pkg/rpcserver/chain.h"
#include "pkg/utils/json.h"
#include "pkg/utils/json_parse.h"

namespace agent::server {
namespace {

constexpr char kHidden[] = "******";

bool SecretKey(std::string key) {
  std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
  return key.find("password") != std::string::npos || key.find("passwd") != std::string::npos;
}

void Hide(nlohmann::ordered_json& j) {
  if (j.is_array()) {
    for (auto& v : j) Hide(v);
    return;
  }
  if (!j.is_object()) return;
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (SecretKey(it.key()) && it.value().is_string()) {
      it.value() = kHidden;
    } else if (it.key() == "environments" && it.value().is_array()) {
      // A container's configuration document: [{"key": ..., "value": ...}].
      for (auto& entry : it.value())
        if (entry.is_object() && entry.contains("value")) entry["value"] = kHidden;
    } else if (it.key() == "container_config" && it.value().is_string() &&
               !it.value().get_ref<const std::string&>().empty()) {
      // The configuration document travels as JSON text; its environment
      // values are as secret as those of a run request. Text that does not
      // parse is hidden whole rather than shown.
      auto doc = utils::ParseOrderedJSONOrDiscarded(it.value().get<std::string>());
      if (doc.is_discarded()) {
        it.value() = kHidden;
      } else {
        Hide(doc);
        it.value() = utils::DumpJSON(doc);
      }
    } else if (it.key() == "env" && it.value().is_array()) {
      for (auto& entry : it.value()) {
        if (!entry.is_string()) continue;
        std::string text = entry.get<std::string>();
        auto eq = text.find('=');
        entry = eq == std::string::npos ? std::string(kHidden) : text.substr(0, eq + 1) + kHidden;
      }
    } else {
      Hide(it.value());
    }
  }
}

}  // namespace

std::string RequestLogText(const google::protobuf::Message& request) {
  // The log shows the first kLoggedRequestLimit bytes only, so no text needs
  // more than those: a large request is never copied whole for its line.
  auto j = proto::plainjson::ToJSON(request, rpcserver::kLoggedRequestLimit);
  Hide(j);
  return utils::DumpJSON(j);
}

}  // namespace agent::server
