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

// An address with a prefix length: a network, or one address when the
// length is the whole address. IPv4 prefixes count IPv4 bits (0-32) and are
// held as IPv4-mapped IPv6 with `bits` + 96.
struct IPPrefix {
  IPBytes addr{};  // as written, host bits kept
  int bits = 0;    // over the 16-byte form
  bool v4 = false;

  // The prefix length as written: IPv4 bits for IPv4.
  int Length() const { return v4 ? bits - 96 : bits; }
  // Whether the address lies inside the network.
  bool Contains(const IPBytes& ip) const;
  // The first address of the network (host bits cleared).
  IPBytes Network() const;
  // "<canonical address>/<length>"; a bare address is written with its full
  // length.
  std::string Text() const;
};

// An IPv4 or IPv6 address, or one in prefix notation ("10.0.0.0/24",
// "fd00::/64"): the address as ParseIP takes it, then "/" and a decimal
// length without sign, blanks or leading zeros, at most 32 for IPv4 and 128
// for IPv6. A bare address is its one-address network. nullopt for
// anything else.
std::optional<IPPrefix> ParseCIDR(std::string_view text);
// The canonical text of what ParseCIDR takes: a bare address stays bare
// (CanonicalIP), a prefix is written as IPPrefix::Text. nullopt for
// anything else.
std::optional<std::string> CanonicalCIDR(std::string_view text);

// "host:port" for a dialler: an IPv6 address goes in brackets, anything
// else (an IPv4 address, a host name) as it is.
std::string JoinHostPort(std::string_view host, int port);

// The addresses of the lines of `ip -o addr show` ("inet" and "inet6"
// entries, without their prefix lengths), in order.
std::vector<std::string> AddressesOfIPAddr(std::string_view output);

}  // namespace utils
