/*
 * Reads settings from the process environment and turns their text into lists and time spans. The
 * three public functions share no state and don't call each other, so a caller chains them: fetch
 * a value, then split or parse it. Only ParseDuration can fail, and its messages quote the text as
 * it was given, sign included.
 */
#include "pkg/agent/exporter/env.h"

#include <fmt/format.h>

#include <cstdlib>
#include <limits>

namespace agent::exporter {

using errcode::Expected;
using errcode::Status;

// The text is copied, since the pointer from getenv may stop being valid once the environment
// changes.
std::optional<std::string> ReadConfiguration(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

// Empty items are kept and blanks are not trimmed: "a,,b," gives "a", "", "b" and "".
std::vector<std::string> SplitList(const std::string& value) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t comma = value.find(',', start);
    out.push_back(value.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

namespace {

// Quoted as the messages show a text: in double quotes, with quotes and
// backslashes escaped.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

Expected<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  const std::string_view orig = text;
  auto invalid = [&] { return Status::Fail("time: invalid duration " + Quote(orig)); };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit, with or without a sign.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid();

  // Whole numbers are summed exactly; fractions are carried as long double,
  // which holds every value a 64-bit count of nanoseconds can take.
  const long double max = static_cast<long double>(std::numeric_limits<int64_t>::max());
  long double total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) return invalid();
    long double whole = 0;
    size_t i = 0;
    while (i < s.size() && IsDigit(s[i])) {
      whole = whole * 10 + (s[i] - '0');
      if (whole > max) return invalid();
      ++i;
    }
    bool pre = i > 0;
    s.remove_prefix(i);
    long double frac = 0;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      long double scale = 1;
      size_t j = 0;
      while (j < s.size() && IsDigit(s[j])) {
        // Later digits are still consumed but no longer counted, which keeps frac and scale finite
        // however long the text is.
        if (scale < 1e30L) {
          frac = frac * 10 + (s[j] - '0');
          scale *= 10;
        }
        ++j;
      }
      post = j > 0;
      frac /= scale;
      s.remove_prefix(j);
    }
    if (!pre && !post) return invalid();
    // A unit runs up to the next digit or dot, which is how "1h30m" falls into two parts.
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !IsDigit(s[u])) ++u;
    if (u == 0) return Status::Fail("time: missing unit in duration " + Quote(orig));
    std::string_view unit = s.substr(0, u);
    s.remove_prefix(u);
    long double ns;
    if (unit == "ns") {
      ns = 1;
    } else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") {
      // Both Unicode spellings of the micro sign are accepted, in UTF-8.
      ns = 1e3L;
    } else if (unit == "ms") {
      ns = 1e6L;
    } else if (unit == "s") {
      ns = 1e9L;
    } else if (unit == "m") {
      ns = 60e9L;
    } else if (unit == "h") {
      ns = 3600e9L;
    } else {
      return Status::Fail("time: unknown unit " + Quote(unit) + " in duration " + Quote(orig));
    }
    // For "1.5h" this adds 3600e9 and 1800e9. Parts may come in any order and repeat.
    total += whole * ns + frac * ns;
    if (total > max) return invalid();
  }
  // The cast drops what is left below a nanosecond, so "1.5ns" gives 1. The check against max
  // keeps the cast in range, and negating a value no larger than max cannot overflow.
  auto n = static_cast<int64_t>(total);
  return std::chrono::nanoseconds(neg ? -n : n);
}

}  // namespace agent::exporter
