// Reading the stored metric samples (JSON texts of the metrics tables).
#pragma once

#include <optional>

#include <nlohmann/json.hpp>

namespace server::service::node {

// A number of a host sample: a missing key reads as 0, a key that holds
// something else than a number makes the sample undecodable (nullopt).
inline std::optional<double> SampleNumber(const nlohmann::json& sample, const char* key) {
  auto it = sample.find(key);
  if (it == sample.end() || it->is_null()) return 0.0;
  if (!it->is_number()) return std::nullopt;
  return it->get<double>();
}

}  // namespace server::service::node
