/*
 * Rewrites address texts into one canonical spelling with inet_pton and inet_ntop, so that SameIP
 * can compare strings.
 */
#include "pkg/utils/ip.h"

#include <arpa/inet.h>

#include <cstring>

namespace utils {

std::optional<std::string> CanonicalIP(std::string_view text) {
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  std::string s(text);
  char out[INET6_ADDRSTRLEN];
  in_addr v4;
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) return std::string(inet_ntop(AF_INET, &v4, out, sizeof out));
  in6_addr v6;
  if (inet_pton(AF_INET6, s.c_str(), &v6) != 1) return std::nullopt;
  static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(v6.s6_addr, kMapped, sizeof kMapped) == 0) {
    std::memcpy(&v4, v6.s6_addr + 12, 4);
    return std::string(inet_ntop(AF_INET, &v4, out, sizeof out));
  }
  return std::string(inet_ntop(AF_INET6, &v6, out, sizeof out));
}

bool SameIP(std::string_view a, std::string_view b) {
  auto x = CanonicalIP(a);
  // Two texts that are no addresses both give nullopt, which would compare equal without the test
  // of x.
  return x && x == CanonicalIP(b);
}

}  // namespace utils
