/*
 * Turns YAML scalars into typed values and converts durations between text and nanosecond counts.
 * Each DecodeScalar overload fills one value or returns an error built by Bad, which gives the
 * place, the line and the expected type. The duration overload tries the integer one first and
 * falls back to ParseDuration. The functions share no state.
 */
#include "pkg/config/yaml.h"

#include <strings.h>

#include <charconv>
#include <cmath>

namespace config {

using errcode::Expected;
using errcode::Status;

// Walks the entries in order, so if a map holds both "Port" and "PORT", the first one wins. An
// absent key gives an undefined node, which callers can tell from a key with a null value.
YAML::Node FindKey(const YAML::Node& map, std::string_view key) {
  for (const auto& kv : map) {
    const std::string& k = kv.first.Scalar();
    // Sizes are compared first because the view need not end in a null byte, and so that a mere
    // prefix does not match.
    if (k.size() == key.size() && strncasecmp(k.data(), key.data(), k.size()) == 0) return kv.second;
  }
  return YAML::Node(YAML::NodeType::Undefined);
}

// Each round takes one number and its unit and adds them up in nanoseconds: "1h30m" is 3600e9 + 30
// * 60e9 = 5400e9. The sign is read once and applies to the whole sum, so "-1h30m" is minus 90
// minutes.
Expected<Duration> ParseDuration(std::string_view text) {
  // The same grammar as Go's time.ParseDuration: [-+]?([0-9]*(\.[0-9]*)?unit)+ or "0".
  const std::string orig(text);
  auto bad = [&] { return Status::Fail("time: invalid duration \"" + orig + "\""); };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Tested after the sign is removed, so "-0" and "+0" pass too.
  if (s == "0") return Duration(0);
  if (s.empty()) return bad();
  long double total = 0;
  while (!s.empty()) {
    size_t i = 0;
    while (i < s.size() && (std::isdigit(static_cast<unsigned char>(s[i])) || s[i] == '.')) ++i;
    if (i == 0) return bad();
    std::string num(s.substr(0, i));
    // "5." and ".5" are valid numbers; a lone point or a second point is not.
    if (num == "." || std::count(num.begin(), num.end(), '.') > 1) return bad();
    long double value = std::strtold(num.c_str(), nullptr);
    s.remove_prefix(i);
    // The unit runs up to the next digit or point, so blanks become part of it: "5 parsecs" yields
    // the unit " parsecs", which is refused below.
    size_t u = 0;
    while (u < s.size() && !std::isdigit(static_cast<unsigned char>(s[u])) && s[u] != '.') ++u;
    std::string_view unit = s.substr(0, u);
    s.remove_prefix(u);
    long double scale;
    // The two micro spellings look alike but are different characters, the micro sign and the
    // Greek letter mu.
    if (unit == "ns")
      scale = 1;
    else if (unit == "us" || unit == "µs" || unit == "μs")
      scale = 1e3;
    else if (unit == "ms")
      scale = 1e6;
    else if (unit == "s")
      scale = 1e9;
    else if (unit == "m")
      scale = 60e9;
    else if (unit == "h")
      scale = 3600e9;
    else if (unit.empty())
      return Status::Fail("time: missing unit in duration \"" + orig + "\"");
    else
      return Status::Fail("time: unknown unit \"" + std::string(unit) + "\" in duration \"" + orig + "\"");
    total += value * scale;
  }
  // Checked before rounding, because llround has no defined result for a value out of range.
  if (total > static_cast<long double>(std::numeric_limits<int64_t>::max())) return bad();
  auto ns = static_cast<int64_t>(std::llround(total));
  return Duration(neg ? -ns : ns);
}

namespace {
// v / 10^digits with its fraction, trailing zeros (and a bare point) dropped.
std::string Fraction(uint64_t v, int digits) {
  uint64_t scale = 1;
  for (int i = 0; i < digits; ++i) scale *= 10;
  std::string out = std::to_string(v / scale);
  uint64_t rest = v % scale;
  if (rest != 0) {
    // Padding keeps the leading zeros of the fraction: 1050000000 with 9 digits leaves 50000000,
    // written "050000000" and trimmed to "05", giving "1.05".
    std::string frac = fmt::format("{:0{}}", rest, digits);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  return out;
}
}  // namespace

std::string FormatDuration(Duration d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  // Negated as unsigned, since the most negative count has no positive int64_t counterpart.
  uint64_t u = ns < 0 ? 0 - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  std::string out = ns < 0 ? "-" : "";
  constexpr uint64_t kSecond = 1000000000, kMinute = 60 * kSecond, kHour = 60 * kMinute;
  if (u < 1000) return out + std::to_string(u) + "ns";
  if (u < 1000000) return out + Fraction(u, 3) + "µs";
  if (u < kSecond) return out + Fraction(u, 6) + "ms";
  // From one second up, hours, minutes and seconds are combined. Once hours are written the
  // minutes are too, even when zero, so 3600 seconds becomes "1h0m0s".
  uint64_t h = u / kHour, m = (u % kHour) / kMinute;
  if (h > 0) out += std::to_string(h) + "h";
  if (h > 0 || m > 0) out += std::to_string(m) + "m";
  return out + Fraction(u % kMinute, 9) + "s";
}

namespace detail {

Status Bad(const std::string& where, const YAML::Node& n, std::string_view type) {
  std::string value = n.IsScalar() ? "\"" + n.Scalar() + "\"" : "a non-scalar value";
  // The parser counts lines from 0, people from 1.
  return Status::Fail(fmt::format("cannot decode {} at {} (line {}) as {}", value, where, n.Mark().line + 1, type));
}

Status DecodeScalar(const YAML::Node& n, std::string& out, const std::string& where) {
  if (!n.IsScalar()) return Bad(where, n, "a text");
  out = n.Scalar();
  return {};
}

// Accepts several common words in any case; an empty scalar counts as false.
Status DecodeScalar(const YAML::Node& n, bool& out, const std::string& where) {
  if (!n.IsScalar()) return Bad(where, n, "a boolean");
  std::string v = n.Scalar();
  for (auto& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (v == "true" || v == "1" || v == "t" || v == "yes" || v == "on")
    out = true;
  else if (v == "false" || v == "0" || v == "f" || v == "no" || v == "off" || v.empty())
    out = false;
  else
    return Bad(where, n, "a boolean");
  return {};
}

Status DecodeScalar(const YAML::Node& n, int64_t& out, const std::string& where) {
  if (!n.IsScalar()) return Bad(where, n, "an integer");
  const std::string& v = n.Scalar();
  const char* b = v.data();
  const char* e = b + v.size();
  // from_chars takes a minus sign but not a plus, so the plus is skipped here.
  if (b != e && *b == '+') ++b;
  auto [p, ec] = std::from_chars(b, e, out);
  // The whole text must be used up: "30s" stops at the "s" and is refused, though 30 has by then
  // been stored in the output.
  if (ec != std::errc() || p != e || b == e) return Bad(where, n, "an integer");
  return {};
}

Status DecodeScalar(const YAML::Node& n, Duration& out, const std::string& where) {
  if (!n.IsScalar()) return Bad(where, n, "a duration");
  // A separate variable keeps such a partly read number out of the caller's field.
  int64_t ns = 0;
  if (DecodeScalar(n, ns, where).Ok()) {
    out = Duration(ns);
    return {};
  }
  auto d = ParseDuration(n.Scalar());
  if (!d.Ok()) return Bad(where, n, "a duration");
  out = *d;
  return {};
}

}  // namespace detail
}  // namespace config
