// IP address texts: whether a text is an address, and whether two texts
// name the same address. Addresses are compared as parsed values, never as
// texts, so "127.0.0.1", "::ffff:127.0.0.1" and "0:0:0:0:0:ffff:7f00:1"
// are one address while "10.0.0.1" is not a part of "10.0.0.12".
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace utils {

// An IPv4 or IPv6 address in its 16-byte form (IPv4 as IPv4-mapped IPv6).
using IPBytes = std::array<uint8_t, 16>;

// The textual IPv4 (dotted quad, no leading zeros) or IPv6 address; nullopt
// for anything else, host names and blanks included.
std::optional<IPBytes> ParseIP(std::string_view text);
bool IsIP(std::string_view text);
// An IPv6 address that is not an IPv4-mapped one in dotted form.
bool IsIPv6(std::string_view text);
// Both texts are addresses and name the same one.
bool SameIP(std::string_view a, std::string_view b);
// The canonical text of an address: an IPv4-mapped IPv6 address
// ("::ffff:10.0.0.5") is its IPv4 address, IPv6 is in its short lower-case
// form. nullopt for anything that is no address.
std::optional<std::string> CanonicalIP(std::string_view text);

// "host:port" for a dialler: an IPv6 address goes in brackets, anything
// else (an IPv4 address, a host name) as it is.
std::string JoinHostPort(std::string_view host, int port);

// The addresses of the lines of `ip -o addr show` ("inet" and "inet6"
// entries, without their prefix lengths), in order.
std::vector<std::string> AddressesOfIPAddr(std::string_view output);

}  // namespace utils
