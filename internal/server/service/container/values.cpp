/*
 * Validates container settings and converts whitelist protocols between a list and their stored
 * text. The checks keep no state and read only their arguments, so callers may use them in
 * whatever order suits them. A check reports one breach at a time as InvalidParams, built by the
 * small helpers at the top, and returns OK when nothing is left to refuse. Interface, volume and
 * shared directory checks are put together from the name, address and path predicates here, and a
 * stored whitelist rule is split first so that it meets the same check as a fresh one.
 */
#include "internal/server/service/container/values.h"

#include <algorithm>
#include <cctype>
#include <set>

#include <fmt/format.h>

#include "pkg/errcode/errcode.h"
#include "pkg/utils/net.h"

namespace server::service::container {

namespace hc = http_common;

namespace {

Status Bad(std::string detail) { return errcode::InvalidParams.WithDetails(std::move(detail)); }

Status OutOfRange(std::string_view what, int64_t value, int64_t low, int64_t high) {
  return Bad(fmt::format("{} must be between {} and {}, not {}", what, low, high, value));
}

Status Negative(std::string_view what, int64_t value) {
  return Bad(fmt::format("{} must not be negative, not {}", what, value));
}

// The parameter is unsigned because isalnum is undefined for negative values, which a plain char
// from a non-ASCII byte can have; callers cast before they call.
bool NameChar(unsigned char c) { return std::isalnum(c) || c == '_' || c == '.' || c == '-'; }

// The eleven quota values under their keys, in order.
std::vector<std::pair<std::string, int64_t>> QuotaValues(hc::ContainerQuota q) {
  // The key is copied into a std::string, so the pairs stay valid whatever the view pointed at.
  // The values are read from c after Visit, so Visit has to call this very object and not a copy
  // of it.
  struct Collect {
    std::vector<std::pair<std::string, int64_t>> out;
    void operator()(std::string_view key, int64_t value) { out.emplace_back(key, value); }
  } c;
  q.Visit(c);
  return c.out;
}

// A link name as the kernel takes it and ovs-docker passes it on: 1 to 15
// characters of [A-Za-z0-9_.-], not starting with "-".
bool LinkName(const std::string& s) {
  // The leading "-" needs its own test because NameChar accepts it: "-eth0" holds only permitted
  // characters and would otherwise pass as a name that reads like a command option.
  if (s.empty() || s.size() > 15 || s[0] == '-') return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return NameChar(static_cast<unsigned char>(c)); });
}

// The search for a colon comes first so that IPv6 text is refused, even an IPv4-mapped spelling
// such as ::ffff:10.0.0.1.
bool IPv4(const std::string& s) { return s.find(':') == std::string::npos && utils::IsIP(s); }

// A dotted mask with contiguous ones, or a prefix length 0-32.
bool Netmask(const std::string& s) {
  if (!s.empty() && s.size() <= 2 && std::all_of(s.begin(), s.end(), ::isdigit)) return std::stoi(s) <= 32;
  if (!IPv4(s)) return false;
  // IPv4 has just accepted the text, so the result is dereferenced without a test. The address is
  // read from bytes 12 to 15, the tail of a 16-byte form.
  auto b = *utils::ParseIP(s);
  uint32_t m = (uint32_t{b[12]} << 24) | (uint32_t{b[13]} << 16) | (uint32_t{b[14]} << 8) | b[15];
  return (~m & (~m + 1)) == 0;  // the zeros after the ones are contiguous
}

bool Mac(const std::string& s) {
  if (s.size() != 17) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    // Seventeen characters are six pairs and five separators, so the colons fall at indexes 2, 5,
    // 8, 11 and 14 and the other places must be hex digits.
    if (i % 3 == 2) {
      if (s[i] != ':') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(s[i]))) {
      return false;
    }
  }
  return true;
}

bool KnownProtocol(std::string p) {
  std::transform(p.begin(), p.end(), p.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return p == "tcp" || p == "udp" || p == "icmp";
}

}  // namespace

Status CheckContainerName(const std::string& name) {
  if (name.size() < 2 || name.size() > 80 || !std::isalnum(static_cast<unsigned char>(name[0])) ||
      !std::all_of(name.begin(), name.end(), [](char c) { return NameChar(static_cast<unsigned char>(c)); }))
    return Bad(
        "container name must be 2 to 80 characters of letters, digits, '_', '.' and '-', beginning with a "
        "letter or digit: " +
        name);
  return Status::OK();
}

Status CheckTemplateName(const std::string& name) {
  if (name.empty()) return Bad("template name is required");
  // The limit counts bytes, not characters: a name in three-byte UTF-8 characters reaches it after
  // 78 of them.
  if (name.size() > 235) return Bad("template name must be at most 235 bytes");
  // Without the cast, bytes from 0x80 up could be negative where char is signed, fall below 0x20
  // and make every non-ASCII name a refusal.
  if (std::any_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }))
    return Bad("template name must not hold control characters");
  return Status::OK();
}

Status CheckLevel(int64_t level) {
  if (level < 1 || level > 5) return OutOfRange("level", level, 1, 5);
  return Status::OK();
}

Status CheckQuota(const hc::ContainerQuota& q) {
  for (const auto& [key, value] : QuotaValues(q)) {
    // Only these two keys have a range with both ends. A key that Visit hands out beyond them
    // falls under the non-negative rule, so a new field with an upper limit needs its own case
    // here.
    bool priority = key == "cpu_priority" || key == "disk_priority";
    if (priority && (value < 1 || value > 5)) return OutOfRange(key, value, 1, 5);
    if (!priority && value < 0) return Negative(key, value);
  }
  return Status::OK();
}

Status CheckSoftstop(int64_t seconds) {
  if (seconds < 0) return Negative("softstop", seconds);
  return Status::OK();
}

Status CheckRootDisk(int64_t gib) {
  if (gib < 0) return Negative("root_disk", gib);
  return Status::OK();
}

Status CheckHaConfig(const hc::HaConfig& cfg) {
  // With the setting on, an interval of -5 is answered here with "must be above 0". With it off,
  // the same value reaches the last test and is answered as negative, while 0 is accepted.
  if (cfg.HaStatus) {
    if (cfg.HaAlertType != kAlertEvery && cfg.HaAlertType != kAlertOnly)
      return Bad("ha_alert_type must be every or only");
    if (cfg.HaRestartTimeInterval <= 0) return Bad("ha_restart_time_interval must be above 0");
  }
  if (cfg.HaRestartNumber < 0) return Negative("ha_restart_number", cfg.HaRestartNumber);
  if (cfg.HaRestartTimeInterval < 0) return Negative("ha_restart_time_interval", cfg.HaRestartTimeInterval);
  return Status::OK();
}

Status CheckIpcName(const std::string& name) {
  // Besides allowing "no group", this return ensures that name[0] below is a real character.
  if (name.empty()) return Status::OK();
  // "qbn-ipc-" and the name make the name of the IPC base container.
  bool ok = name.size() <= 56 &&
            (std::islower(static_cast<unsigned char>(name[0])) || std::isdigit(static_cast<unsigned char>(name[0])));
  // The loop only clears ok, so a bad length, a bad first character and a bad later one share a
  // single answer. NameChar would not do here because it lets capitals through.
  for (unsigned char c : name)
    if (!(std::islower(c) || std::isdigit(c) || c == '_' || c == '.' || c == '-')) ok = false;
  if (!ok) return Bad("ipc name must be 1 to 56 characters of [a-z0-9_.-], beginning with a letter or digit: " + name);
  return Status::OK();
}

Status CheckEnvKey(const std::string& key) {
  if (key.empty()) return Bad("environment key is required");
  // The explicit length 4 keeps the NUL in the set; built from the literal alone, the string would
  // end before it and a key with NUL would pass.
  if (key.find_first_of(std::string("=\n\r\0", 4)) != std::string::npos)
    return Bad("environment key must not hold '=', NUL or a line break");
  return Status::OK();
}

Status CheckSharedDirectory(const std::string& source, const std::string& target) {
  if (!NormalisedAbsolute(source))
    return Bad("shared directory source must be an absolute, normalised path: " + source);
  if (!NormalisedAbsolute(target) || target == "/")
    return Bad("shared directory target must be an absolute, normalised path other than /: " + target);
  return Status::OK();
}

Status CheckInterface(const std::string& name, const std::string& ip, const std::string& netmask,
                      const std::string& gateway, const std::string& mac, const std::string& platform_network) {
  if (!LinkName(name)) return Bad("invalid interface name: " + name);
  if (!IPv4(ip)) return Bad("invalid ip: " + ip);
  if (!Netmask(netmask)) return Bad("invalid netmask: " + netmask);
  if (!gateway.empty() && !IPv4(gateway)) return Bad("invalid gateway: " + gateway);
  if (!mac.empty() && !Mac(mac)) return Bad("invalid mac: " + mac);
  if (!LinkName(platform_network)) return Bad("invalid platform_network: " + platform_network);
  return Status::OK();
}

Status CheckPathInContainer(std::string_view field, const std::string& path) {
  if (path.empty()) return Bad(fmt::format("{} is required", field));
  if (path.find('\0') != std::string::npos) return Bad(fmt::format("{} must not hold NUL", field));
  // The node joins the path to the container's root: no ".." may take it
  // above that root.
  int depth = 0;
  size_t start = 0;
  // The walk counts how deep the path is after each element. "etc/../bin/sh" goes 1, 0, 1, 2 and
  // passes; "/a/../../x" goes 1, 0, -1 and is refused. Empty elements and "." leave the depth
  // alone, so doubled or trailing slashes do no harm.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string_view part(path.data() + start, end - start);
    if (part == "..") {
      if (--depth < 0) return Bad(fmt::format("{} leaves the container: {}", field, path));
    } else if (!part.empty() && part != ".") {
      ++depth;
    }
    start = end + 1;
  }
  return Status::OK();
}

Status CheckWhitelistRule(const std::string& cidr, int64_t port, const std::vector<std::string>& protocols) {
  if (!utils::CanonicalCIDR(cidr)) return Bad("cidr must be an IPv4 or IPv6 address or prefix: " + cidr);
  if (port < 0 || port > 65535) return OutOfRange("port", port, 0, 65535);
  if (protocols.empty()) return Bad("at least one protocol is required");
  if (protocols.size() > kMaxRuleProtocols) return Bad(fmt::format("at most {} protocols", kMaxRuleProtocols));
  for (const auto& p : protocols)
    if (!KnownProtocol(p)) return Bad("protocol must be tcp, udp or icmp: " + p);
  return Status::OK();
}

Status CheckStoredWhitelistRule(const std::string& cidr, int64_t port, const std::string& protocol) {
  // Splitting empty text gives one empty protocol, which would be answered as an unknown protocol.
  // The empty list gets the right answer, that at least one is required.
  return CheckWhitelistRule(cidr, port, protocol.empty() ? std::vector<std::string>{} : SplitProtocols(protocol));
}

Status CheckVolume(const std::string& name, const std::string& endpoint, int64_t size_gib) {
  if (!ValidVolumeName(name)) return Bad("invalid volume name");
  if (endpoint == "/" || !NormalisedAbsolute(endpoint)) return Bad("invalid endpoint");
  if (size_gib < 1) return Bad("volume size must be at least 1");
  return Status::OK();
}

bool ValidVolumeName(std::string_view name) {
  // One character is enough here, unlike for a container name. The first-character rule refuses
  // "..", and also "-", so the root volume's name cannot pass as a data volume.
  if (name.empty() || name.size() > 64 || !std::isalnum(static_cast<unsigned char>(name[0]))) return false;
  return std::all_of(name.begin(), name.end(), [](char c) { return NameChar(static_cast<unsigned char>(c)); });
}

bool IsRootVolume(std::string_view name, std::string_view endpoint) { return name == "-" && endpoint == "/"; }

bool NormalisedAbsolute(std::string_view path) {
  if (path.empty() || path[0] != '/' || path.find('\0') != std::string_view::npos) return false;
  // The bare root has to return before the trailing slash test, which would refuse it.
  if (path == "/") return true;
  if (path.back() == '/') return false;
  size_t start = 1;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    // An empty part comes from a doubled slash: "/a//b" splits into "a", "" and "b".
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

std::string NormalizeProtocols(const std::vector<std::string>& protocols) {
  std::set<std::string> lowered;  // sorted by byte, once each
  // Each protocol is lowered in a copy, so the caller's list keeps its spelling.
  for (std::string p : protocols) {
    std::transform(p.begin(), p.end(), p.begin(), [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    lowered.insert(std::move(p));
  }
  std::string out;
  for (auto it = lowered.begin(); it != lowered.end(); ++it) {
    if (it != lowered.begin()) out += ',';
    out += *it;
  }
  return out;
}

std::vector<std::string> SplitProtocols(const std::string& stored) {
  std::vector<std::string> out;
  size_t start = 0;
  // A text with n commas gives n + 1 entries and blanks are kept: ",tcp" becomes "" and "tcp", and
  // the check then refuses the empty one.
  for (;;) {
    size_t comma = stored.find(',', start);
    out.push_back(stored.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) return out;
    start = comma + 1;
  }
}

}  // namespace server::service::container
