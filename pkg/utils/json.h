// JSON text the way our peers expect it: compact, keys in the record's
// order (use ordered_json where order matters), "<", ">", "&", U+2028 and
// U+2029 escaped inside strings, invalid UTF-8 replaced rather than
// thrown on, so outside input can never make a reply fail, and every
// number in its shortest form: a whole number without a fraction ("2048",
// never "2048.0"), since a reader that decodes into an integer refuses a
// fraction. Readers still accept both forms.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace utils {

// Brings a text that nlohmann::json dumped (compact or indented) into the
// form above.
std::string PeerJSONText(std::string dumped);

template <class Json>
std::string DumpJSON(const Json& j) {
  return PeerJSONText(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace utils
