// Settings of the RPC server framework. A program embeds RpcServerConf in
// its own configuration record (its keys then stand at the top level of the
// file) and hands it to rpcserver::Server. Every key has a default except
// Name and ListenOn; keys of features this framework does not offer
// (Etcd, Redis, Telemetry, ...) are accepted and ignored.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "pkg/config/yaml.h"
#include "pkg/errcode/status.h"

namespace rpcserver {

using Duration = config::Duration;
using namespace std::chrono_literals;

// The framework's own log (call log, slow calls, recovered failures,
// shutdown lines). Time formats are reference-time layouts
// (logger::TimeLayout: "2006-01-02 15:04:05.000"). The file of the file and
// volume modes is rotated (logger::RotatingFile): daily at local midnight,
// or by size; rotated files are named "<file>-<time>".
struct LogConf {
  std::string ServiceName;            // defaults to the server's Name
  std::string Mode = "console";       // console, file, volume
  std::string Encoding = "json";      // json, plain
  std::string TimeFormat;             // the lines' time; empty: ISO-8601 with milliseconds
  std::string Path = "logs";          // directory of the file and volume modes
  std::string Level = "info";         // debug, info, error, severe
  int64_t MaxContentLength = 0;       // longer contents are cut; 0: no limit
  bool Compress = false;              // gzip rotated files
  bool Stat = true;                   // accepted, unused
  int64_t KeepDays = 0;               // rotated files go this many days after their last line, at the next
                                      // start or rotation (not before); 0: kept
  int64_t StackCooldownMillis = 100;  // at most one stack trace per this many ms
  int64_t MaxBackups = 0;             // rotated files kept, the newest; 0: all
  int64_t MaxSize = 0;                // size rotation: MiB a file may reach; 0: no rotation
  std::string Rotation = "daily";     // daily, size
  std::string FileTimeFormat;         // the time in rotated files' names; empty: by day or to the millisecond

  template <class V>
  void Visit(V& v) {
    v("ServiceName", ServiceName);
    v("Mode", Mode);
    v("Encoding", Encoding);
    v("TimeFormat", TimeFormat);
    v("Path", Path);
    v("Level", Level);
    v("MaxContentLength", MaxContentLength);
    v("Compress", Compress);
    v("Stat", Stat);
    v("KeepDays", KeepDays);
    v("StackCooldownMillis", StackCooldownMillis);
    v("MaxBackups", MaxBackups);
    v("MaxSize", MaxSize);
    v("Rotation", Rotation);
    v("FileTimeFormat", FileTimeFormat);
  }
};

struct StatConf {
  Duration SlowThreshold = 500ms;
  std::vector<std::string> IgnoreContentMethods;  // full method names whose request is not logged

  template <class V>
  void Visit(V& v) {
    v("SlowThreshold", SlowThreshold);
    v("IgnoreContentMethods", IgnoreContentMethods);
  }
};

// Switches of the stages of the call chain.
struct MiddlewaresConf {
  bool Trace = true;  // accepted; there is no tracer to report to
  bool Recover = true;
  bool Stat = true;
  bool Prometheus = true;  // accepted; there is no metrics endpoint
  bool Breaker = true;
  ::rpcserver::StatConf StatConf;

  template <class V>
  void Visit(V& v) {
    v("Trace", Trace);
    v("Recover", Recover);
    v("Stat", Stat);
    v("Prometheus", Prometheus);
    v("Breaker", Breaker);
    v("StatConf", StatConf);
  }
};

struct MethodTimeoutConf {
  std::string FullMethod;  // "/package.Service/Call"
  Duration Timeout{};

  template <class V>
  void Visit(V& v) {
    v("FullMethod", FullMethod);
    v("Timeout", Timeout);
  }
};

struct ShutdownConf {
  Duration WrapUpTime = 1s;                             // pause between the signal and the stop
  Duration WaitTime = std::chrono::milliseconds(5500);  // the process is killed this long after the signal

  template <class V>
  void Visit(V& v) {
    v("WrapUpTime", WrapUpTime);
    v("WaitTime", WaitTime);
  }
};

// Only checked when Auth is true.
struct RedisConf {
  std::string Host;
  std::string Type = "node";
  std::string Pass;
  std::string Key;

  template <class V>
  void Visit(V& v) {
    v("Host", Host);
    v("Type", Type);
    v("Pass", Pass);
    v("Key", Key);
  }
};

struct RpcServerConf {
  std::string Name;
  std::string ListenOn;
  std::string Mode = "pro";  // dev, test, rt, pre, pro
  LogConf Log;
  int64_t Timeout = 2000;      // milliseconds per call; 0: none
  int64_t CpuThreshold = 900;  // per mille, 0 to 999; 0: no shedding
  bool Health = true;
  MiddlewaresConf Middlewares;
  std::vector<MethodTimeoutConf> MethodTimeouts;
  ShutdownConf Shutdown;
  bool Auth = false;
  RedisConf Redis;
  bool StrictControl = false;

  template <class V>
  void Visit(V& v) {
    v("Name", Name, config::kRequired);
    v("ListenOn", ListenOn, config::kRequired);
    v("Mode", Mode);
    v("Log", Log);
    v("Timeout", Timeout);
    v("CpuThreshold", CpuThreshold);
    v("Health", Health);
    v("Middlewares", Middlewares);
    v("MethodTimeouts", MethodTimeouts);
    v("Shutdown", Shutdown);
    v("Auth", Auth);
    v("Redis", Redis);
    v("StrictControl", StrictControl);
  }

  // Checks values against their allowed choices and ranges, and fills
  // defaults that depend on other keys (Log.ServiceName). The failure names
  // the key.
  errcode::Status Validate();

  // The deadline of one call: its MethodTimeouts entry, else Timeout.
  // Zero means none.
  Duration TimeoutFor(std::string_view full_method) const;

  // Whether gRPC server reflection belongs in this mode.
  bool ReflectionMode() const { return Mode == "dev" || Mode == "test"; }
};

}  // namespace rpcserver
