/*
 * Decides whether text from a request can serve as a name, id, address, block or netmask, and
 * returns either a failure or a usable value. Names and ids are matched against a length and a
 * character set and stay as sent. IPv4 addresses and blocks are parsed to a host-order number and
 * printed again from it, so nothing of the input's spelling survives. Blocks and both netmask
 * conversions rely on MaskOf for the bits of a prefix. No state is kept between calls.
 */
#include "internal/agent/logic/node_network_whitelist/check.h"

#include <arpa/inet.h>

#include <cctype>
#include <charconv>
#include <cstdint>
#include <cstring>

namespace agent::logic::node_network_whitelist {

using errcode::Expected;
using errcode::Status;

namespace {

bool NameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '-'; }

// The whole text as a decimal integer with an optional sign.
bool ParseInt(std::string_view text, long long& out) {
  if (text.empty()) return false;
  std::string_view digits = text;
  // from_chars reads a "-" but not a "+", so the "+" is dropped first.
  if (digits[0] == '+') digits.remove_prefix(1);
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
  // Text left over, as in "24x", or a number too large for long long fails here.
  return ec == std::errc() && end == digits.data() + digits.size() && !digits.empty();
}

bool ParseV4(const std::string& text, uint32_t& host_order) {
  in_addr a{};
  if (::inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
  host_order = ntohl(a.s_addr);
  return true;
}

std::string PrintV4(uint32_t host_order) {
  in_addr a{htonl(host_order)};
  char buf[INET_ADDRSTRLEN];
  ::inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

// Prefix 0 is a case of its own because shifting a 32-bit value by 32 is undefined. Prefix 20
// gives ~0 << 12, which is 255.255.240.0.
uint32_t MaskOf(int prefix) { return prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix); }

}  // namespace

Status CheckLinkName(std::string_view what, const std::string& name) {
  bool ok = !name.empty() && name.size() <= 15 && name[0] != '-';
  for (char c : name) ok = ok && NameChar(c);
  if (!ok) return Status::Failf("invalid {} name \"{}\"", what, name);
  return Status::OK();
}

Status CheckContainerRef(std::string_view what, const std::string& ref) {
  bool ok = !ref.empty() && ref.size() <= 128 && std::isalnum(static_cast<unsigned char>(ref[0]));
  for (char c : ref) ok = ok && NameChar(c);
  if (!ok) return Status::Failf("invalid {} \"{}\"", what, ref);
  return Status::OK();
}

Expected<std::string> CanonicalIPv4(const std::string& text) {
  uint32_t v;
  if (!ParseV4(text, v)) return Status::Failf("\"{}\" is not an IPv4 address", text);
  return PrintV4(v);
}

Expected<std::string> CanonicalIPv4Block(const std::string& text) {
  auto slash = text.find('/');
  if (slash == std::string::npos) return CanonicalIPv4(text);
  uint32_t v;
  long long prefix = -1;
  std::string_view bits = std::string_view(text).substr(slash + 1);
  // ParseInt alone would take "+8" or "-1", so the prefix must be one or two plain digits.
  bool digits_only = !bits.empty() && bits.size() <= 2;
  for (char c : bits) digits_only = digits_only && std::isdigit(static_cast<unsigned char>(c));
  if (!ParseV4(text.substr(0, slash), v) || !digits_only || !ParseInt(bits, prefix) || prefix > 32)
    return Status::Failf("\"{}\" is not an IPv4 address or block", text);
  int p = static_cast<int>(prefix);
  return PrintV4(v & MaskOf(p)) + "/" + std::to_string(p);
}

Expected<std::string> CanonicalMac(const std::string& text) {
  bool ok = text.size() == 17;
  std::string out;
  for (size_t i = 0; ok && i < text.size(); ++i) {
    char c = text[i];
    // Indexes 2, 5, 8, 11 and 14 must hold a colon, the rest a hex digit.
    ok = i % 3 == 2 ? c == ':' : std::isxdigit(static_cast<unsigned char>(c)) != 0;
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  if (!ok) return Status::Failf("\"{}\" is not a MAC address", text);
  return out;
}

Status CheckRecordId(std::string_view what, const std::string& id) {
  bool ok = id.size() == 36;
  for (size_t i = 0; ok && i < id.size(); ++i)
    ok = (i == 8 || i == 13 || i == 18 || i == 23) ? id[i] == '-' : std::isxdigit(static_cast<unsigned char>(id[i]));
  if (!ok) return Status::Failf("invalid {} \"{}\"", what, id);
  return Status::OK();
}

Expected<int> ConvertNetmaskToCIDR(const std::string& netmask) {
  long long n;
  // A dotted mask is not a whole number, since parsing stops at its first dot, so it falls through
  // to the address forms below.
  if (ParseInt(netmask, n)) {
    if (n < 0 || n > 32) return Status::Failf("CIDR {} out of range (0-32)", n);
    return static_cast<int>(n);
  }
  uint32_t v;
  if (!ParseV4(netmask, v)) {
    in6_addr a6{};
    if (::inet_pton(AF_INET6, netmask.c_str(), &a6) != 1) return Status::Failf("invalid netmask format: {}", netmask);
    // Only an IPv4 address written in its IPv6-mapped form has an IPv4 mask.
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(a6.s6_addr, kMapped, sizeof kMapped) != 0) return Status::Failf("invalid netmask: {}", netmask);
    uint32_t net;
    std::memcpy(&net, a6.s6_addr + 12, 4);
    v = ntohl(net);
  }
  int ones = 0;
  while (ones < 32 && (v & (uint32_t{1} << (31 - ones)))) ++ones;
  if (v != MaskOf(ones)) return Status::Failf("invalid netmask: {}", netmask);
  return ones;
}

std::string PrefixToMask(int prefix) {
  // Outside 0-32 the shift in MaskOf would be undefined, so the result is empty.
  if (prefix < 0 || prefix > 32) return "";
  return PrintV4(MaskOf(prefix));
}

}  // namespace agent::logic::node_network_whitelist
