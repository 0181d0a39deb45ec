// Text helpers of the web layer: URL escapes, header-name comparison and the
// quoting of untrusted text in log lines.
#pragma once

#include <string>
#include <string_view>

#include "pkg/utils/utils.h"

namespace web {

// Decodes %XX escapes (and "+" as a blank when `plus_is_space`, as in a
// query). False on a malformed escape.
bool Unescape(std::string_view in, bool plus_is_space, std::string& out);
// Escapes everything but unreserved characters, as in a query value.
std::string QueryEscape(std::string_view in);
using utils::EqualFold;
// A double-quoted form with control characters, quotes and backslashes
// escaped, so request text cannot forge log lines.
std::string Quote(std::string_view in);

}  // namespace web
