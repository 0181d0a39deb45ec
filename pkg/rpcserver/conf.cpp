/*
 * Checks a decoded configuration before a server uses it, and picks the deadline of a single call.
 * Validate stops at the first fault, so a caller sees one failure at a time, and it writes the
 * dependent log name only after every check has passed. TimeoutFor only reads, and relies on
 * Validate for its values to be non-negative.
 */
#include "pkg/rpcserver/conf.h"

#include <algorithm>
#include <cstdint>
#include <initializer_list>

namespace rpcserver {

using errcode::Status;

namespace {

// An empty status means the value is one of the options. The match is exact and case-sensitive, so
// "Info" is refused where "info" is listed, and an empty value is refused too.
Status Choice(std::string_view key, const std::string& value, std::initializer_list<std::string_view> options) {
  if (std::find(options.begin(), options.end(), value) != options.end()) return {};
  std::string list;
  for (auto o : options) list += (list.empty() ? "" : ", ") + std::string(o);
  return Status::Failf("value \"{}\" for field \"{}\" is not defined in options [{}]", value, key, list);
}

}  // namespace

Status RpcServerConf::Validate() {
  if (Name.empty()) return Status::Fail("field \"Name\" is not set");
  if (ListenOn.empty()) return Status::Fail("field \"ListenOn\" is not set");
  struct {
    std::string_view key;
    const std::string& value;
    std::initializer_list<std::string_view> options;
  } choices[] = {
      {"Mode", Mode, {"dev", "test", "rt", "pre", "pro"}},
      {"Log.Mode", Log.Mode, {"console", "file", "volume"}},
      {"Log.Encoding", Log.Encoding, {"json", "plain"}},
      {"Log.Level", Log.Level, {"debug", "info", "error", "severe"}},
      {"Log.Rotation", Log.Rotation, {"daily", "size"}},
  };
  for (const auto& c : choices)
    if (auto st = Choice(c.key, c.value, c.options); !st.Ok()) return st;
  if (CpuThreshold < 0 || CpuThreshold >= 1000)
    return Status::Failf("value {} for field \"CpuThreshold\" is out of range [0:1000)", CpuThreshold);
  // MaxSize is later shifted left by 20 bits to get bytes. Its bound of 8796093022207 is the
  // largest value that survives this without overflowing int64_t.
  struct {
    std::string_view key;
    int64_t value;
    int64_t most;
  } counts[] = {
      {"Timeout", Timeout, INT64_MAX},
      {"Log.MaxSize", Log.MaxSize, INT64_MAX >> 20},  // MiB, counted in bytes
      {"Log.MaxBackups", Log.MaxBackups, INT64_MAX},
      {"Log.KeepDays", Log.KeepDays, 36500},
  };
  // A bounded key prints a closed range such as "[0:36500]", an unbounded one the open form
  // "[0:)".
  for (const auto& c : counts)
    if (c.value < 0 || c.value > c.most)
      return Status::Failf("value {} for field \"{}\" is out of range [0:{}", c.value, c.key,
                           c.most == INT64_MAX ? ")" : std::to_string(c.most) + "]");
  // The time is part of a file name below Path.
  if (Log.FileTimeFormat.find('/') != std::string::npos)
    return Status::Failf("value \"{}\" for field \"Log.FileTimeFormat\" holds a \"/\"", Log.FileTimeFormat);
  // A zero timeout passes, because it is the way to lift the deadline from one method.
  for (const auto& m : MethodTimeouts) {
    if (m.FullMethod.empty()) return Status::Fail("field \"MethodTimeouts.FullMethod\" is not set");
    if (m.Timeout.count() < 0) return Status::Failf("negative timeout for method \"{}\"", m.FullMethod);
  }
  if (Auth) {
    if (Redis.Host.empty()) return Status::Fail("empty redis host");
    if (auto st = Choice("Redis.Type", Redis.Type, {"node", "cluster"}); !st.Ok()) return st;
    if (Redis.Key.empty()) return Status::Fail("empty redis key");
  }
  if (Log.ServiceName.empty()) Log.ServiceName = Name;
  return {};
}

// Names are compared whole, and the first matching entry wins when a method is listed twice. An
// entry of zero is returned as it is and does not fall back to Timeout.
Duration RpcServerConf::TimeoutFor(std::string_view full_method) const {
  for (const auto& m : MethodTimeouts)
    if (m.FullMethod == full_method) return m.Timeout;
  return std::chrono::milliseconds(Timeout);
}

}  // namespace rpcserver
