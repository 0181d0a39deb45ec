// The exporter's own plain lines on standard error, beside the process log:
// "2024/05/06 07:08:09 LEVEL message key=value ...", local time. Operators'
// log collectors read these, so the form stays fixed. Debug lines are not
// written at all.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace agent::exporter {

using Attr = std::pair<std::string, std::string>;

// A key with any value fmt can format.
template <class V>
Attr KV(std::string key, const V& value) {
  return {std::move(key), fmt::format("{}", value)};
}

void InfoLine(std::string_view message, const std::vector<Attr>& attrs = {});
void WarnLine(std::string_view message, const std::vector<Attr>& attrs = {});
void ErrorLine(std::string_view message, const std::vector<Attr>& attrs = {});

// The text of one line without its time stamp: "INFO message key=value".
// Values holding blanks, quotes, "=" or control characters are quoted.
std::string FormatLine(std::string_view level, std::string_view message, const std::vector<Attr>& attrs);

// Hands every finished line (without time stamp) to `sink` instead of
// standard error; an empty function restores standard error.
void SetLinesForTest(std::function<void(const std::string&)> sink);

}  // namespace agent::exporter
