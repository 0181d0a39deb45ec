// IP addresses compared as addresses, not as texts.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace utils {

// The canonical text of an IPv4 or IPv6 address: an IPv4-mapped IPv6
// address ("::ffff:10.0.0.5") is its IPv4 address, IPv6 is in its short
// lower-case form. nullopt for anything that is no address.
std::optional<std::string> CanonicalIP(std::string_view text);

// True when both texts are addresses and name the same one.
bool SameIP(std::string_view a, std::string_view b);

}  // namespace utils
