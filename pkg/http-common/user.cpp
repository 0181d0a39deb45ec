/*
 * Checks user names and passwords byte by byte against fixed ASCII ranges, so the locale has no
 * influence; the caller learns only pass or fail, not which rule failed.
 */
#include "pkg/http-common/user.h"

namespace http_common {

namespace {

bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool IsUpper(unsigned char c) { return c >= 'A' && c <= 'Z'; }
bool IsLower(unsigned char c) { return c >= 'a' && c <= 'z'; }

}  // namespace

bool isNameValid(std::string_view name) {
  // The length test comes first, so name[0] is not read from an empty name.
  if (name.size() < 3 || name.size() > 36 || IsDigit(name[0])) return false;
  for (unsigned char c : name)
    if (!IsDigit(c) && !IsUpper(c) && !IsLower(c)) return false;
  return true;
}

bool IsPasswdValid(std::string_view user_name, std::string_view password, int min_length, int max_length) {
  // A negative minimum counts as 0; a negative maximum refuses every password before the cast
  // could turn it into a huge size.
  if (password.size() < size_t(std::max(min_length, 0)) || max_length < 0 || password.size() > size_t(max_length))
    return false;
  if (password.find_first_of("{}[]|\\;':\",.<>?/") != std::string_view::npos) return false;
  bool digit = false, other = false, upper = false, lower = false;
  for (unsigned char c : password) {
    if (IsDigit(c))
      digit = true;
    else if (IsUpper(c))
      upper = true;
    else if (IsLower(c))
      lower = true;
    else if (c != '_')
      other = true;  // punctuation, the blank and every non-ASCII byte
  }
  if (int(digit) + int(other) + int(upper) + int(lower) < 3) return false;
  // Starts at the fourth byte because each step looks back three: "bbbb" fails, "bbb" passes.
  for (size_t i = 3; i < password.size(); ++i)
    if (password[i] == password[i - 1] && password[i] == password[i - 2] && password[i] == password[i - 3])
      return false;
  // An empty user name is found at position 0, so it refuses every password.
  return password.find(user_name) == std::string_view::npos;
}

}  // namespace http_common
