// Text helpers of the web layer: URL escapes, header-name comparison and the
// quoting of untrusted text in log lines.
#pragma once

#include <string>
#include <string_view>

namespace web {

// Decodes %XX escapes (and "+" as a blank when `plus_is_space`, as in a
// query). False on a malformed escape.
bool Unescape(std::string_view in, bool plus_is_space, std::string& out);
// Escapes everything but unreserved characters, as in a query value.
std::string QueryEscape(std::string_view in);
// ASCII case-insensitive equality, for header names.
bool EqualFold(std::string_view a, std::string_view b);
// A double-quoted form with control characters, quotes and backslashes
// escaped, so request text cannot forge log lines.
std::string Quote(std::string_view in);

}  // namespace web
