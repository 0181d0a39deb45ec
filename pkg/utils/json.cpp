#include "pkg/utils/json.h"

namespace utils {

namespace {

bool IsLineSeparator(const std::string& s, size_t i) {
  return static_cast<unsigned char>(s[i]) == 0xE2 && i + 2 < s.size() &&
         static_cast<unsigned char>(s[i + 1]) == 0x80 &&
         (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9);
}

// The dumper writes a whole floating-point number as "<digits>.0" and any
// other number without a trailing ".0", so outside strings (where a "." only
// occurs inside a number) ".0" before a character that is not a digit ends
// a whole number.
bool IsWholeFraction(const std::string& s, size_t i) {
  return s[i] == '.' && i + 1 < s.size() && s[i + 1] == '0' && (i + 2 == s.size() || s[i + 2] < '0' || s[i + 2] > '9');
}

}  // namespace

std::string PeerJSONText(std::string s) {
  // A first pass finds whether anything changes at all; most texts stay as
  // dumped and are returned without a copy.
  bool change = false;
  bool in_string = false;
  for (size_t i = 0; i < s.size() && !change; ++i) {
    const char c = s[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
      else
        change = c == '<' || c == '>' || c == '&' || IsLineSeparator(s, i);
    } else {
      in_string = c == '"';
      change = IsWholeFraction(s, i);
    }
  }
  if (!change) return s;
  std::string out;
  out.reserve(s.size() + 32);
  in_string = false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (!in_string) {
      if (IsWholeFraction(s, i)) {
        ++i;
        continue;
      }
      in_string = c == '"';
      out += c;
      continue;
    }
    switch (c) {
      case '\\':
        out += c;
        if (i + 1 < s.size()) out += s[++i];
        continue;
      case '"':
        in_string = false;
        break;
      case '<':
        out += "\\u003c";
        continue;
      case '>':
        out += "\\u003e";
        continue;
      case '&':
        out += "\\u0026";
        continue;
      default:
        break;
    }
    if (IsLineSeparator(s, i)) {
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 2;
      continue;
    }
    out += c;
  }
  return out;
}

}  // namespace utils
