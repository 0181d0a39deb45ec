#include "pkg/utils/net.h"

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

std::string JoinHostPort(std::string_view host, int port) {
  std::string p = std::to_string(port);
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
      break;
    }
  }
  return out;
}

}  // namespace utils
