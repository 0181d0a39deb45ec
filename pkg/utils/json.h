// JSON text the way our peers expect it: compact, keys in the record's
// order (use ordered_json where order matters), "<", ">", "&", U+2028 and
// U+2029 escaped inside strings, and invalid UTF-8 replaced rather than
// thrown on, so outside input can never make a reply fail.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace utils {

std::string EscapeJSONText(std::string dumped);

template <class Json>
std::string DumpJSON(const Json& j) {
  return EscapeJSONText(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace utils
