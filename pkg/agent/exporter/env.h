// The exporter's settings come from the agent's environment, read once when
// the exporter is built. A variable counts as set even when its value is
// empty, so lookups tell "unset" from "".
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errcode/status.h"

namespace agent::exporter {

// One lookup: the value, or nullopt when the variable is unset.
using Getenv = std::function<std::optional<std::string>(const std::string& name)>;

// The process environment's lookup.
std::optional<std::string> ReadConfiguration(const std::string& name);

// The items of a list setting: the value split at every ",", items taken
// exactly as written (neither trimmed nor dropped when empty).
std::vector<std::string> SplitList(const std::string& value);

// A duration written as the operators write them for the agent: decimal
// numbers each followed by a unit "ns", "us" (or "µs"), "ms", "s", "m" or
// "h", optionally signed ("5s", "1m30s", "-1.5h"); "0" alone needs no unit.
// The failures read "time: invalid duration \"x\"", "time: missing unit in
// duration \"1\"" and "time: unknown unit \"d\" in duration \"1d\"".
errcode::Expected<std::chrono::nanoseconds> ParseDuration(std::string_view text);

}  // namespace agent::exporter
