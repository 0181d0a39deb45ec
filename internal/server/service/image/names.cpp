/*
 * Checks image names and versions byte by byte against fixed ASCII grammars. The functions share
 * no state, and the two Status checks put the offending text and the rule into their failure.
 */
#include "internal/server/service/image/names.h"

namespace server::service::image {

namespace {

// The column width of both.
constexpr size_t kMaxLength = 64;

// Explicit ranges keep the result independent of the locale and reject every byte of a non-ASCII
// character.
bool LowerAlnum(char ch) { return (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9'); }
bool Word(char ch) { return LowerAlnum(ch) || (ch >= 'A' && ch <= 'Z') || ch == '_'; }

}  // namespace

bool SinglePathComponent(std::string_view text) {
  // Only the whole text is compared with the dots, so "a..b" passes.
  return !text.empty() && text != "." && text != ".." && text.find_first_of("/\\") == std::string_view::npos;
}

errcode::Status CheckImageName(std::string_view name) {
  auto bad = [&] {
    return errcode::Status::Failf(
        "invalid image name \"{}\": lower-case letters and digits, separated by \".\", \"_\", \"__\" or \"-\", at "
        "most {} characters",
        name, kMaxLength);
  };
  if (name.empty() || name.size() > kMaxLength) return bad();
  // [a-z0-9]+ ( ( [._] | __ | -+ ) [a-z0-9]+ )*
  size_t i = 0;
  for (;;) {
    size_t start = i;
    while (i < name.size() && LowerAlnum(name[i])) ++i;
    // Each turn needs a run of letters or digits. "a-" fails here because nothing follows the
    // separator, and "a___b" because the third underscore is left over after "__".
    if (i == start) return bad();
    if (i == name.size()) return {};
    size_t sep = i;
    if (name[i] == '.') {
      ++i;
    } else if (name[i] == '_') {
      ++i;
      if (i < name.size() && name[i] == '_') ++i;
    } else if (name[i] == '-') {
      while (i < name.size() && name[i] == '-') ++i;
    }
    // No separator was consumed, as with the "B" in "aB".
    if (i == sep) return bad();
  }
}

errcode::Status CheckImageVersion(std::string_view version) {
  // The emptiness test must precede version[0].
  bool ok = !version.empty() && version.size() <= kMaxLength && Word(version[0]);
  for (size_t i = 1; ok && i < version.size(); ++i) ok = Word(version[i]) || version[i] == '.' || version[i] == '-';
  if (ok) return {};
  return errcode::Status::Failf(
      "invalid image version \"{}\": a letter, digit or \"_\", then letters, digits, \"_\", \".\" and \"-\", at most "
      "{} characters",
      version, kMaxLength);
}

}  // namespace server::service::image
