/*
 * Turns address and prefix texts into 16-byte values, so that comparing, masking and printing work
 * on one form for both families. ParseIP is the way in: the comparison, the canonical text and the
 * prefix code build on it, and ParseCIDR shifts an IPv4 length by 96 so that it counts over the
 * same 16 bytes. A text that does not parse comes back as nullopt or false, and no call leaves
 * state behind for the next.
 */
#include "pkg/utils/net.h"

#include <algorithm>

#include <arpa/inet.h>

#include <cstring>
#include <sstream>

namespace utils {

std::optional<IPBytes> ParseIP(std::string_view text) {
  // inet_pton wants a terminated string and no blanks around the address.
  if (text.empty() || text.size() > INET6_ADDRSTRLEN) return std::nullopt;
  std::string s(text);
  IPBytes out{};
  in_addr v4{};
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    // The ten bytes before the marker are zero from `out{}`, and inet_pton writes in network
    // order, so the four bytes can be copied as they are.
    out[10] = out[11] = 0xff;
    std::memcpy(out.data() + 12, &v4, 4);
    return out;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    std::memcpy(out.data(), &v6, 16);
    return out;
  }
  return std::nullopt;
}

bool IsIP(std::string_view text) { return ParseIP(text).has_value(); }

bool IsIPv6(std::string_view text) {
  std::string s(text);
  in6_addr v6{};
  return !s.empty() && inet_pton(AF_INET6, s.c_str(), &v6) == 1;
}

bool SameIP(std::string_view a, std::string_view b) {
  auto x = ParseIP(a), y = ParseIP(b);
  return x && y && *x == *y;
}

std::optional<std::string> CanonicalIP(std::string_view text) {
  auto ip = ParseIP(text);
  if (!ip) return std::nullopt;
  char out[INET6_ADDRSTRLEN];
  static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(ip->data(), kMapped, sizeof kMapped) == 0)
    return std::string(inet_ntop(AF_INET, ip->data() + 12, out, sizeof out));
  return std::string(inet_ntop(AF_INET6, ip->data(), out, sizeof out));
}

namespace {

bool IsMapped(const IPBytes& ip) {
  static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(ip.data(), kMapped, sizeof kMapped) == 0;
}

}  // namespace

bool IPPrefix::Contains(const IPBytes& ip) const {
  IPBytes net = Network();
  IPPrefix other{ip, bits, v4};
  return other.Network() == net;
}

IPBytes IPPrefix::Network() const {
  IPBytes out = addr;
  for (int i = 0; i < 16; ++i) {
    // How many leading bits of byte i belong to the prefix. With bits = 100, bytes 0 to 11 keep
    // all 8, byte 12 keeps 4 (mask 0xf0) and the last three are cleared.
    int keep = std::clamp(bits - i * 8, 0, 8);
    out[i] &= static_cast<uint8_t>(keep == 0 ? 0 : 0xff << (8 - keep));
  }
  return out;
}

std::string IPPrefix::Text() const {
  char out[INET6_ADDRSTRLEN];
  std::string a =
      v4 ? inet_ntop(AF_INET, addr.data() + 12, out, sizeof out) : inet_ntop(AF_INET6, addr.data(), out, sizeof out);
  return a + "/" + std::to_string(Length());
}

std::optional<IPPrefix> ParseCIDR(std::string_view text) {
  size_t slash = text.find('/');
  auto ip = ParseIP(text.substr(0, slash));
  if (!ip) return std::nullopt;
  IPPrefix p;
  p.addr = *ip;
  p.v4 = IsMapped(*ip);
  if (slash == std::string_view::npos) {
    p.bits = 128;
    return p;
  }
  std::string_view len = text.substr(slash + 1);
  // Three digits at most keep `n` below 1000, so the sum cannot overflow. A lone "0" passes, "024"
  // does not.
  if (len.empty() || len.size() > 3 || (len.size() > 1 && len[0] == '0')) return std::nullopt;
  int n = 0;
  for (char c : len) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  // An IPv4-mapped address written in IPv6 form counts IPv6 bits.
  bool v4_text = text.substr(0, slash).find(':') == std::string_view::npos;
  if (v4_text) {
    if (n > 32) return std::nullopt;
    p.bits = n + 96;
  } else {
    if (n > 128) return std::nullopt;
    if (p.v4 && n < 96) p.v4 = false;  // wider than the mapped block: an IPv6 network
    p.bits = n;
  }
  return p;
}

std::optional<std::string> CanonicalCIDR(std::string_view text) {
  auto p = ParseCIDR(text);
  if (!p) return std::nullopt;
  // Text() would add "/32" or "/128" to a bare address.
  if (text.find('/') == std::string_view::npos) return CanonicalIP(text);
  return p->Text();
}

std::string JoinHostPort(std::string_view host, int port) {
  std::string p = std::to_string(port);
  // Without brackets the address's own colons would run into the one before the port.
  if (IsIPv6(host)) return "[" + std::string(host) + "]:" + p;
  return std::string(host) + ":" + p;
}

std::vector<std::string> AddressesOfIPAddr(std::string_view output) {
  std::vector<std::string> out;
  std::istringstream lines{std::string(output)};
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string f;
    while (fields >> f) {
      if (f != "inet" && f != "inet6") continue;
      std::string addr;
      if (!(fields >> addr)) break;
      out.push_back(addr.substr(0, addr.find('/')));
      // One address per line; what follows it, such as the broadcast address, is not read.
      break;
    }
  }
  return out;
}

}  // namespace utils
